/*
 * Installs a configuration store once and afterwards swaps only the map that its lookup function
 * reads, under one mutex.
 */
#include "support/process_config.hpp"

#include <mutex>

#include "config/store.hpp"
#include "sdk/config/config.hpp"

namespace gbtest {

void configureProcess(std::map<std::string, std::string> env) {
    static std::mutex mu;
    static std::map<std::string, std::string> vars;
    static const bool installed = [] {
        sdk::config::setStore(sdk::config::Store::defaultsOnly([](const char* name) -> const char* {
            std::lock_guard lock(mu);
            auto it = vars.find(name);
            // The pointer outlives the lock and stays valid only until the next call replaces the
            // map.
            return it == vars.end() ? nullptr : it->second.c_str();
        }));
        return true;
    }();
    (void)installed;
    std::lock_guard lock(mu);
    vars = std::move(env);
}

}  // namespace gbtest
