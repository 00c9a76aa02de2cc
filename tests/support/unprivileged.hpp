#pragma once
// Part of a test run as an unprivileged user. Root reads and writes every file whatever its
// mode, and the tests often run as root (CI does): a check of what happens on a permission error
// would never run there. This runs it as "nobody" instead.
//
//   auto got = gbtest::runUnprivileged(dir.path(), [&] { return describe(loadSomething()); });
//   ASSERT_TRUE(got) << got.error();
//   EXPECT_EQ(*got, "...");
//
// Not root: `fn` runs in this process. Root: the tree under `tree` is given to nobody (so its
// own modes decide, not the ownership of a directory made by root), then a forked child drops
// root for nobody's user and group (no supplementary groups), runs `fn` and hands its text back
// through a pipe. `fn` must not use gtest assertions (a child's failures would be lost): return
// what to check. Call it while the test process has no other threads.

#include <expected>
#include <functional>
#include <string>

namespace gbtest {

/// `fn`'s text, or why it could not be run unprivileged.
std::expected<std::string, std::string> runUnprivileged(const std::string& tree,
                                                        const std::function<std::string()>& fn);

}  // namespace gbtest
