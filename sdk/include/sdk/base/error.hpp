#pragma once
// Errors travel as values: an Error carries the text that callers report or log.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace sdk {

/// A failure with its text. Callers use nothing but the text.
struct Error {
    std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return sdk::fail("数据有空值");`
inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error{std::move(text)});
}

/// Success of a Result<void>.
inline Result<void> ok() { return {}; }

/// A start-up step (loading the configuration, building the runtime) that cannot go on, and
/// how the process must end. The entry writes stderrText and stdoutText as they are, then logs
/// fatalLine at fatal level on the process logger when it is not empty (which ends the process
/// with status 1), else exits with exitCode.
struct StartFailure {
    int exitCode =
        1;  // 0: --version; 2: unusable command line, driver id or name empty; 1: the rest
    std::string stderrText;  // e.g. the parser's description and the usage text
    std::string stdoutText;  // the parser's description once more
    std::string fatalLine;   // e.g. "读取配置, ..." or "连接mqtt错误, ..."
    /// What the step had opened before it failed (the MQTT connection when AMQP fails). The
    /// process ends holding it, so the broker sees the connection drop with the process;
    /// destroying the failure (in a test) closes it normally.
    std::shared_ptr<void> opened;
};

}  // namespace sdk
