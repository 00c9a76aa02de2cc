// The process configuration file etc/config.yaml (YAML whatever the extension; nested mappings
// give dotted keys) and the command line. The input is written as the file of a private working
// folder; a first line "#!args a b c" (a YAML comment) also supplies the command-line
// arguments. Every key of the key table is then read as text and as an integer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/config/config.hpp"
#include "support.hpp"

namespace {

using gbfuzz::require;
namespace fs = std::filesystem;

constexpr const char* kKeys[] = {"project",
                                 "log.level",
                                 "host",
                                 "port",
                                 "credentials.ak",
                                 "credentials.sk",
                                 "driver.id",
                                 "driver.name",
                                 "driver.distributed",
                                 "driver.sendMethod",
                                 "mqtt.host",
                                 "mqtt.port",
                                 "mqtt.username",
                                 "mqtt.password",
                                 "rabbit.host",
                                 "rabbit.port",
                                 "rabbit.username",
                                 "rabbit.password",
                                 "LOG.LEVEL",
                                 "no.such.key"};

// A private working folder, removed at exit.
struct WorkDir {
    std::string path;
    WorkDir() {
        std::string tmpl = (fs::temp_directory_path() / "gbfuzz-config-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        fs::create_directories(fs::path(path) / "etc");
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static WorkDir dir;
    const std::string_view in = gbfuzz::text(data, size);
    {
        std::ofstream out(fs::path(dir.path) / "etc" / "config.yaml", std::ios::binary);
        out.write(in.data(), static_cast<std::streamsize>(in.size()));
    }

    sdk::config::Sources src;
    if (in.starts_with("#!args")) {
        std::string line(in.substr(6, in.find('\n') == std::string_view::npos
                                          ? std::string_view::npos
                                          : in.find('\n') - 6));
        std::istringstream words(line);
        for (std::string w; words >> w;) src.args.push_back(w);
    }
    src.getenv = [](const char* name) -> const char* {
        // One variable set, one set but empty (counts as unset).
        if (std::string_view(name) == "MQTT.HOST") return "env-host";
        if (std::string_view(name) == "PORT") return "";
        return nullptr;
    };
    src.workDir = dir.path;

    auto store = sdk::config::Store::build(src);
    if (!store) {
        const auto& f = store.error();
        require(f.exitCode == 1 || f.exitCode == 2, "a failed load exits with 1 or 2");
        if (f.exitCode == 1) require(!f.fatalLine.empty(), "a file problem has a fatal line");
        if (f.exitCode == 2) require(!f.stderrText.empty(), "a command-line problem is explained");
        return 0;
    }
    for (const char* key : kKeys) {
        (void)store->getString(key);
        (void)store->getInt(key);
    }
    require(store->getString("mqtt.host") == "env-host", "the environment wins over the file");
    require(!store->getString("project").empty() || in.find("project") != std::string_view::npos,
            "project has a default");
    return 0;
}
