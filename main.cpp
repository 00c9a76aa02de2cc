// gb28181-driver: brings GB/T 28181 cameras into the platform.
#include "services/driver/version.hpp"
#include "sdk/logger/logger.hpp"

int main() {
    sdk::plainPrintln({"版本: ", camera::VERSION});
    return 0;
}
