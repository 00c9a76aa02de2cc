/*
 * Supplies a base for test doubles of sdk::api::Client: a test derives from it and hands the
 * object to the code under test as a Client. A call that lands on an operation left as it is comes
 * back as an ordinary error result whose text names that operation, so an extra or wrong call can
 * be told from the error alone. No method here calls another, so an override changes just its own
 * operation. The error is the only signal: no assertion fires, so the test has to look at the
 * result or at how the code under test reacts.
 */
#pragma once
// A platform REST client for tests: every operation fails with "unexpected call: <name>" (AK,
// SK and Host give ""). Derive from it and override the operations a test expects; keeps tests
// independent of the many operations they do not touch. Stateless, so thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "sdk/api/client.hpp"

namespace gbtest {

// The override keyword makes a changed signature in Client a compile error here instead of a
// silent new method. A pure virtual method added to Client makes this class abstract until it gets
// a body here. The name in each message is a literal that the compiler does not compare with the
// method, so keep the two in step when renaming.
class StubClient : public sdk::api::Client {
public:
    // Returns a plain string with no room for an error, so an unexpected call goes unreported;
    // Host and SK behave alike. An override must keep the const, or it declares a new method and
    // this one is still called through Client.
    std::string AK() const override { return {}; }
    // The arguments are ignored, and nothing is written through the last pointer: what the
    // caller's value held before the call is still there after the error. Callers must therefore
    // check the result before they read it.
    sdk::Result<void> ChangeCommand(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: ChangeCommand");
    }
    sdk::Result<void> DelEventById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelEventById");
    }
    // Two string_views stand side by side, so swapped arguments still compile. An override should
    // check both values, not just one.
    sdk::Result<void> DelExtById(std::string_view, std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelExtById");
    }
    sdk::Result<void> DelHandlerById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelHandlerById");
    }
    sdk::Result<void> DelModelById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelModelById");
    }
    sdk::Result<void> DelNodeById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelNodeById");
    }
    sdk::Result<void> DelSettingById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelSettingById");
    }
    sdk::Result<void> DelTableById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelTableById");
    }
    sdk::Result<void> DelUserById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: DelUserById");
    }
    // The bool has no fixed place among the warn operations: here it follows the id, in
    // FindWarnQuery it comes first and in SaveWarn it comes after the value. Copying a parameter
    // list from a neighbour can fail to override.
    sdk::Result<void> DelWarnById(std::string_view, bool, sdk::Value*) override {
        return sdk::fail("unexpected call: DelWarnById");
    }
    // Addressed by Url and not by id. Overriding it does not make the delete operations by id
    // succeed, since they return their own errors without coming through here.
    sdk::Result<void> Delete(const sdk::api::Url&, sdk::Value*) override {
        return sdk::fail("unexpected call: Delete");
    }
    // The answer travels inside the Result, so an override returns the text itself and has no
    // output pointer to fill. All three arguments share one type, so their order is not checked by
    // the compiler.
    sdk::Result<std::string> DriverConfig(std::string_view, std::string_view,
                                          std::string_view) override {
        return sdk::fail("unexpected call: DriverConfig");
    }
    // A string_view does not own its characters. An override that records ids for a later check
    // should copy them into std::string, as the caller's buffer may be gone by then.
    sdk::Result<void> FindEventById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindEventById");
    }
    // Lookup by query is separate from lookup by id: with only FindEventById overridden, code that
    // searches by query still gets this error.
    sdk::Result<void> FindEventQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindEventQuery");
    }
    sdk::Result<void> FindExtById(std::string_view, std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindExtById");
    }
    // The string_view before the query sets this apart from the other query lookups, so an
    // override written for one of those does not fit here.
    sdk::Result<void> FindExtQuery(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindExtQuery");
    }
    sdk::Result<void> FindHandlerById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindHandlerById");
    }
    sdk::Result<void> FindHandlerQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindHandlerQuery");
    }
    sdk::Result<void> FindModelById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindModelById");
    }
    sdk::Result<void> FindModelQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindModelQuery");
    }
    sdk::Result<void> FindNodeById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindNodeById");
    }
    sdk::Result<void> FindNodeQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindNodeQuery");
    }
    sdk::Result<void> FindSettingById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindSettingById");
    }
    sdk::Result<void> FindSettingQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindSettingQuery");
    }
    sdk::Result<void> FindTableById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindTableById");
    }
    sdk::Result<void> FindTableQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindTableQuery");
    }
    sdk::Result<void> FindUserById(std::string_view, sdk::Value*) override {
        return sdk::fail("unexpected call: FindUserById");
    }
    sdk::Result<void> FindUserQuery(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindUserQuery");
    }
    // An override should compare the bool as well as the id, otherwise a lookup with the wrong
    // flag passes as the expected one.
    sdk::Result<void> FindWarnById(std::string_view, bool, sdk::Value*) override {
        return sdk::fail("unexpected call: FindWarnById");
    }
    sdk::Result<void> FindWarnQuery(bool, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: FindWarnQuery");
    }
    // The lookups by id or query do not pass through here, so overriding Get alone serves only
    // code that calls Get itself.
    sdk::Result<void> Get(const sdk::api::Url&, sdk::Value*) override {
        return sdk::fail("unexpected call: Get");
    }
    // An override that stands for "no data" returns an empty vector, which is a success and takes
    // another path in the caller than the error given here.
    sdk::Result<std::vector<sdk::api::RealTimeData>> GetLatest(const sdk::Value&) override {
        return sdk::fail("unexpected call: GetLatest");
    }
    sdk::Result<sdk::api::QueryData> GetQuery(const sdk::Value&) override {
        return sdk::fail("unexpected call: GetQuery");
    }
    std::string Host() const override { return {}; }
    // Patch, Post and Put have the same parameters, so an override placed under the wrong name
    // compiles; the name in the error then shows which one was really called.
    sdk::Result<void> Patch(const sdk::api::Url&, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: Patch");
    }
    sdk::Result<void> Post(const sdk::api::Url&, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: Post");
    }
    // Independent of both GetLatest and Post. A test for code that may choose either way of
    // reading has to override both GetLatest and PostLatest.
    sdk::Result<std::vector<sdk::api::RealTimeData>> PostLatest(const sdk::Value&) override {
        return sdk::fail("unexpected call: PostLatest");
    }
    sdk::Result<sdk::api::QueryData> PostQuery(const sdk::Value&) override {
        return sdk::fail("unexpected call: PostQuery");
    }
    sdk::Result<void> Put(const sdk::api::Url&, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: Put");
    }
    // For each kind of object the Replace and Update operations take the same parameters, so a
    // mix-up compiles. Overriding only the expected one lets the other's error expose it.
    sdk::Result<void> ReplaceEventById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceEventById");
    }
    sdk::Result<void> ReplaceExtById(std::string_view, std::string_view, const sdk::Value&,
                                     sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceExtById");
    }
    sdk::Result<void> ReplaceHandlerById(std::string_view, const sdk::Value&,
                                         sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceHandlerById");
    }
    sdk::Result<void> ReplaceModelById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceModelById");
    }
    sdk::Result<void> ReplaceNodeById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceNodeById");
    }
    sdk::Result<void> ReplaceSettingById(std::string_view, const sdk::Value&,
                                         sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceSettingById");
    }
    sdk::Result<void> ReplaceTableById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceTableById");
    }
    sdk::Result<void> ReplaceUserById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceUserById");
    }
    sdk::Result<void> ReplaceWarnById(std::string_view, bool, const sdk::Value&,
                                      sdk::Value*) override {
        return sdk::fail("unexpected call: ReplaceWarnById");
    }
    std::string SK() const override { return {}; }
    // Result<void> carries no data, so an override that stands for a successful save must write
    // through the pointer whatever the caller reads back, after checking that it is not null.
    sdk::Result<void> SaveEvent(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveEvent");
    }
    sdk::Result<void> SaveExt(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveExt");
    }
    sdk::Result<void> SaveHandler(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveHandler");
    }
    // Has the same parameters as SaveExt but does not forward to it, so a test that expects a bulk
    // save must override this one.
    sdk::Result<void> SaveManyExt(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveManyExt");
    }
    sdk::Result<void> SaveModel(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveModel");
    }
    sdk::Result<void> SaveNode(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveNode");
    }
    sdk::Result<void> SaveSetting(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveSetting");
    }
    sdk::Result<void> SaveTable(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveTable");
    }
    sdk::Result<void> SaveUser(const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveUser");
    }
    // The bool follows the value here, whereas ReplaceWarnById and UpdateWarnById take it before
    // the value.
    sdk::Result<void> SaveWarn(const sdk::Value&, bool, sdk::Value*) override {
        return sdk::fail("unexpected call: SaveWarn");
    }
    sdk::Result<void> UpdateEventById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateEventById");
    }
    // The const reference is the input and the pointer the output; both are sdk::Value, so an
    // override should take care to fill the last one.
    sdk::Result<void> UpdateExtById(std::string_view, std::string_view, const sdk::Value&,
                                    sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateExtById");
    }
    sdk::Result<void> UpdateHandlerById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateHandlerById");
    }
    sdk::Result<void> UpdateModelById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateModelById");
    }
    sdk::Result<void> UpdateNodeById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateNodeById");
    }
    sdk::Result<void> UpdateSettingById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateSettingById");
    }
    sdk::Result<void> UpdateTableById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateTableById");
    }
    sdk::Result<void> UpdateUserById(std::string_view, const sdk::Value&, sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateUserById");
    }
    sdk::Result<void> UpdateWarnById(std::string_view, bool, const sdk::Value&,
                                     sdk::Value*) override {
        return sdk::fail("unexpected call: UpdateWarnById");
    }
};

}  // namespace gbtest
