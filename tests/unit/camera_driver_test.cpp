// The camera driver's lifecycle: loading the configuration into the camera table, the per-model
// schedule, Start/Reload/Stop, the answers of Debug/WriteTag/Schema, and the table under
// concurrent reloads and lookups. The checks and the refresh task are replaced by recorders,
// and the schedulers run on a hand-moved clock.
#include "services/driver/camera_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/fake_app.hpp"

using namespace std::chrono_literals;
using camera::CameraDriver;
using camera::CheckIdMap;
using gbtest::FakeApp;
using gbtest::LogLine;
using gbtest::ProcessLogCapture;
using sdk::Level;

namespace {

// Records what the driver launches. Shared with the checks on the scheduler's workers, so it is
// held by shared_ptr and outlives the driver.
class Recorder {
public:
    // One launch of a check as the hook received it. The id map is copied, so a test can compare
    // it after the driver has reloaded.
    struct Call {
        std::string model;
        CheckIdMap ids;
    };

    // Each hook that needs the recorder captures the shared_ptr by value, so the recorder lives as
    // long as some copy of the hooks does, even after the Rig has dropped its own pointer.
    static camera::CameraDriverHooks hooks(const std::shared_ptr<Recorder>& r,
                                           std::shared_ptr<sdk::Clock> clock) {
        camera::CameraDriverHooks h;
        // Both check hooks leave the stop token unread: a recorded pass is only a few lookups and
        // one append, so there is nothing to cut short.
        h.once = [r](CameraDriver& d, const std::string& model, const CheckIdMap& ids,
                     std::stop_token) {
            r->record(r->once_, d, model, ids);
            return true;
        };
        h.periodic = [r](CameraDriver& d, const std::string& model, const CheckIdMap& ids,
                         std::stop_token) { r->record(r->periodic_, d, model, ids); };
        // Only counts the launch and does no refreshing, so refreshes() tells how often the driver
        // started the task.
        h.refresh = [r](CameraDriver&, sdk::App&) {
            std::lock_guard lock(r->mu_);
            ++r->refresh_;
            r->cv_.notify_all();
            return sdk::ok();
        };
        // locationError_ is read when the hook is called, not when the hooks are built. That lets
        // failLocation() take effect on a Rig whose driver already exists, provided it is called
        // before the Start under test.
        h.location = [r]() -> sdk::Result<sdk::Location> {
            std::lock_guard lock(r->mu_);
            if (r->locationError_) return sdk::fail(*r->locationError_);
            return sdk::Location{"Asia/Shanghai"};
        };
        h.clock = std::move(clock);
        return h;
    }

    // Like the real checks, every call looks each of its cameras up in the table.
    void record(std::vector<Call>& into, CameraDriver& d, const std::string& model,
                const CheckIdMap& ids) {
        // The lookups come before mu_ is taken, so the recorder's mutex is not held while calling
        // into the driver. It also means that a call visible in the vectors has already finished
        // its lookups, which is what settle() relies on.
        for (const auto& [id, key] : ids) (void)d.lookup(id);
        std::lock_guard lock(mu_);
        // `into` is once_ or periodic_, passed by reference without the lock; its contents are
        // touched only here, with mu_ held.
        into.push_back({model, ids});
        cv_.notify_all();
    }

    // Returns a copy made under the lock, so the caller can compare it while workers go on
    // recording.
    std::vector<Call> once() const {
        std::lock_guard lock(mu_);
        return once_;
    }
    std::vector<Call> periodic() const {
        std::lock_guard lock(mu_);
        return periodic_;
    }
    int refreshes() const {
        std::lock_guard lock(mu_);
        return refresh_;
    }
    std::size_t periodicOf(const std::string& model) const {
        std::lock_guard lock(mu_);
        return countOf(model);
    }
    // Must come before the Start it is meant to affect. The text is handed back as the location
    // hook's error.
    void failLocation(std::string text) {
        std::lock_guard lock(mu_);
        locationError_ = std::move(text);
    }

    // Waits for at least n calls since the recorder was made, not exactly n and not n new ones.
    // False means the time limit passed first; tests that need an exact number check the size
    // afterwards.
    bool waitOnce(std::size_t n) const {
        return waitFor([&] { return once_.size() >= n; });
    }
    bool waitPeriodic(std::size_t n) const {
        return waitFor([&] { return periodic_.size() >= n; });
    }
    // For use after a reload, when runs of the previous models are in the same list and a total
    // would not tell whose run has arrived.
    bool waitPeriodicOf(const std::string& model, std::size_t n) const {
        return waitFor([&] { return countOf(model) >= n; });
    }

private:
    // pred runs with mu_ held.
    bool waitFor(const std::function<bool()>& pred) const {
        // As mu_ is not recursive, a predicate must read the vectors directly or through
        // countOf(); calling once() or periodicOf() from it would lock mu_ a second time.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, gbtest::kWaitLimit, pred);
    }
    // Takes no lock itself: the caller must hold mu_. This lets both periodicOf() and the
    // predicate of waitPeriodicOf() use it.
    std::size_t countOf(const std::string& model) const {
        return std::count_if(periodic_.begin(), periodic_.end(),
                             [&](const Call& c) { return c.model == model; });
    }

    // Mutable so that the const readers can lock and wait.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Call> once_, periodic_;
    int refresh_ = 0;
    std::optional<std::string> locationError_;
};

// A driver wired to a recorder and a manual clock.
struct Rig {
    // The order of these members matters: the driver's initializer uses rec and clock, so they
    // must be built first, and the reverse order of destruction takes the driver down before the
    // Rig lets go of them.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>();
    std::unique_ptr<CameraDriver> driver =
        std::make_unique<CameraDriver>(Recorder::hooks(rec, clock));

    // Blocks until every initial check launched so far (n in all) has finished with the driver.
    void settle(std::size_t onceCalls) { ASSERT_TRUE(rec->waitOnce(onceCalls)); }
};

// Keeps one entry per model name, the last call winning, so the size of the result counts distinct
// models and not calls.
std::map<std::string, CheckIdMap> byModel(const std::vector<Recorder::Call>& calls) {
    std::map<std::string, CheckIdMap> out;
    for (const auto& c : calls) out[c.model] = c.ids;
    return out;
}

LogLine info(std::string msg) { return {Level::Info, std::move(msg)}; }
LogLine error(std::string msg) { return {Level::Error, std::move(msg)}; }

// The per-model lines of a load: period as read, period used, refusal if any.
std::vector<LogLine> periodLines(const std::string& f, const std::string& n,
                                 const std::string& model = "", bool refused = false) {
    // Both arguments are ready-made text: f is the configured number with six decimals and n the
    // whole minutes in use. An interval of 2.7 is expected as "2.700000" and then "2".
    std::vector<LogLine> out = {info("模型配置读取间隔为" + f + "分\n"),
                                info("读取间隔为" + n + "分\n")};
    // A refusal comes as a third line, after both period lines, because the period is logged
    // before the scheduler turns it down.
    if (refused)
        out.push_back(error("模型" + model + " 定时任务启动失败:interval must be greater than 0"));
    return out;
}

// Joins the parts in the order given; the order counts, since the log is compared as one whole
// list.
std::vector<LogLine> concat(std::initializer_list<std::vector<LogLine>> parts) {
    std::vector<LogLine> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a looked-up camera must answer. host and sipHost are compared with the accessors, which
// apply defaults, and sipId with the plain SipID member.
struct DeviceWant {
    std::string host;
    std::string sipHost;
    std::string sipId;
};

// One configuration with all that Start must make of it: the table, the jobs, the checks and the
// log lines.
struct LoadCase {
    const char* name;
    std::string config;
    // Selects the expected process log: one line with the camera total if true, two equal error
    // lines if false. Start itself succeeds either way.
    bool decodes;
    // Counts distinct ids, not device entries: three devices that all have the id "x" make one
    // camera.
    std::size_t cameras;
    std::vector<std::int64_t> periods;         // scheduled jobs in model order, minutes
    std::map<std::string, CheckIdMap> checks;  // model -> checkIdMap (initial and periodic)
    std::vector<LogLine> modelLines;           // driver lines after the configuration line
    // Only the ids listed here are looked up, so an empty map means the case does not check
    // devices.
    std::map<std::string, DeviceWant> devices;
};

// The "interval rules" case shows how a period is chosen: the number is cut to whole minutes and a
// zero result becomes 5. So 2.7 gives 2, while 0, 0.9 and -0.5 all give 5. -1 stays -1 and is
// refused by the scheduler, so that model gets no job.
const std::vector<LoadCase>& loadCases() {
    static const std::vector<LoadCase> cases = {
        {"empty list", "[]", true, 0, {}, {}, {}, {}},
        {"null document", "null", true, 0, {}, {}, {}, {}},
        {"model with an empty device list is scheduled",
         R"([{"name":"m","devices":[]}])",
         true,
         0,
         {5},
         {{"m", {}}},
         periodLines("5.000000", "5"),
         {}},
        {"models without devices or with null devices are skipped",
         R"([{"name":"a"},{"name":"b","devices":null}])",
         true,
         0,
         {},
         {},
         {},
         {}},
        {"interval rules",
         R"([
           {"name":"zero","device":{"settings":{"interval":0}},"devices":[{"id":"d0"}]},
           {"name":"absent","devices":[{"id":"d1"}]},
           {"name":"small","device":{"settings":{"interval":0.9}},"devices":[{"id":"d2"}]},
           {"name":"frac","device":{"settings":{"interval":2.7}},"devices":[{"id":"d3"}]},
           {"name":"neg","device":{"settings":{"interval":-1}},"devices":[{"id":"d4"}]},
           {"name":"negfrac","device":{"settings":{"interval":-0.5}},"devices":[{"id":"d5"}]},
           {"name":"caps","DEVICE":{"Settings":{"INTERVAL":10}},"Devices":[{"ID":"d6"}]}
         ])",
         true,
         7,
         {5, 5, 5, 2, 5, 10},
         {{"zero", {{"d0", ":"}}},
          {"absent", {{"d1", ":"}}},
          {"small", {{"d2", ":"}}},
          {"frac", {{"d3", ":"}}},
          {"neg", {{"d4", ":"}}},
          {"negfrac", {{"d5", ":"}}},
          {"caps", {{"d6", ":"}}}},
         concat({periodLines("5.000000", "5"), periodLines("5.000000", "5"),
                 periodLines("0.900000", "5"), periodLines("2.700000", "2"),
                 periodLines("-1.000000", "-1", "neg", true), periodLines("-0.500000", "5"),
                 periodLines("10.000000", "10")}),
         {}},
        {"media server addresses and channel keys",
         R"([
           {"name":"defaults","device":{"settings":{}},"devices":[
             {"id":"a","device":{"settings":{"sipId":"34020000001320000001","sipChannel":"34020000001320000002"}}}]},
           {"name":"emptySip","device":{"settings":{"sipHost":"","host":"media-1"}},"devices":[
             {"id":"b","device":{"settings":{"sipId":"S"}}}]},
           {"name":"given","device":{"settings":{"sipHost":"media-2:18080","host":"media-2"}},"devices":[
             {"id":"c","device":{"settings":{"sipChannel":"C"}}}]}
         ])",
         true,
         3,
         {5, 5, 5},
         {{"defaults", {{"a", "34020000001320000001:34020000001320000002"}}},
          {"emptySip", {{"b", "S:"}}},
          {"given", {{"c", ":C"}}}},
         concat({periodLines("5.000000", "5"), periodLines("5.000000", "5"),
                 periodLines("5.000000", "5")}),
         {{"a", {"", "127.0.0.1:8081", "34020000001320000001"}},
          {"b", {"media-1", "127.0.0.1:8081", "S"}},
          {"c", {"media-2", "media-2:18080", ""}}}},
        {"a later device with the same id replaces the earlier one",
         R"([
           {"name":"m1","devices":[
             {"id":"x","device":{"settings":{"sipId":"A","sipChannel":"1"}}},
             {"id":"x","device":{"settings":{"sipId":"B","sipChannel":"2"}}}]},
           {"name":"m2","device":{"settings":{"host":"h2"}},"devices":[
             {"id":"x","device":{"settings":{"sipId":"C","sipChannel":"3"}}}]}
         ])",
         true,
         1,
         {5, 5},
         {{"m1", {{"x", "B:2"}}}, {"m2", {{"x", "C:3"}}}},
         concat({periodLines("5.000000", "5"), periodLines("5.000000", "5")}),
         {{"x", {"h2", "127.0.0.1:8081", "C"}}}},
        {"invalid JSON loads nothing", "[{\"name\":", false, 0, {}, {}, {}, {}},
        {"a member of the wrong kind loads nothing",
         R"([{"name":"ok","devices":[{"id":"a"}]},
             {"name":"m","device":{"settings":{"interval":"5"}},"devices":[{"id":"b"}]}])",
         false,
         0,
         {},
         {},
         {},
         {}},
        {"an object instead of a list loads nothing",
         R"({"name":"m","devices":[]})",
         false,
         0,
         {},
         {},
         {},
         {}},
    };
    return cases;
}

TEST(CameraDriverLoad, Table) {
    for (const auto& c : loadCases()) {
        SCOPED_TRACE(c.name);
        // The capture and the app are declared before the rig, so they are destroyed after it and
        // are still there while the driver shuts down. All three are new for each case, so no
        // count or log line carries over.
        ProcessLogCapture proc;
        FakeApp app;
        Rig rig;
        // Holds for the undecodable cases too: a bad configuration is logged, leaves the table
        // empty and does not make Start fail.
        ASSERT_TRUE(rig.driver->Start(app, c.config).has_value());

        EXPECT_EQ(rig.driver->cameraCount(), c.cameras);

        auto sched = rig.driver->scheduler();
        ASSERT_TRUE(sched);
        EXPECT_TRUE(sched->IsRunning());
        std::vector<std::int64_t> periods;
        for (const auto& j : sched->jobs()) {
            // The jobs come in model order. In "interval rules" seven models give the six periods
            // 5, 5, 5, 2, 5, 10, because "neg" has no job.
            periods.push_back(std::chrono::duration_cast<std::chrono::minutes>(j.period).count());
            EXPECT_EQ(j.mode, sdk::Scheduler::Mode::Singleton);
        }
        EXPECT_EQ(periods, c.periods);

        // One initial pass per loaded model (refused or not), one periodic run at once per job.
        rig.settle(c.checks.size());
        // Waiting for the number of jobs is enough, as the clock has not moved and each job has
        // run just once so far.
        ASSERT_TRUE(rig.rec->waitPeriodic(c.periods.size()));
        EXPECT_EQ(byModel(rig.rec->once()), c.checks);
        auto periodic = byModel(rig.rec->periodic());
        // at() throws for a model the case does not expect, which fails the test instead of
        // passing over a stray run.
        for (const auto& [model, ids] : periodic) EXPECT_EQ(ids, c.checks.at(model)) << model;
        // Compared with the jobs and not with the checks: "neg" has its initial pass but no
        // periodic run.
        EXPECT_EQ(periodic.size(), c.periods.size());

        // For the repeated id "x" the last device in the document must win across models too: m2's
        // entry gives host "h2" and SipID "C", although m1's periodic check still carries the key
        // "B:2".
        for (const auto& [id, want] : c.devices) {
            auto dev = rig.driver->lookup(id);
            ASSERT_TRUE(dev) << id;
            EXPECT_EQ(dev->host(), want.host) << id;
            EXPECT_EQ(dev->sipHost(), want.sipHost) << id;
            EXPECT_EQ(dev->SipID, want.sipId) << id;
        }

        auto want = concat({{info("通用摄像头驱动配置:" + c.config + "\n")}, c.modelLines});
        // The whole list is compared, so an extra, missing or misplaced line fails the case.
        EXPECT_EQ(app.logs.lines(), want);

        auto procLines = proc.logs.lines();
        if (c.decodes) {
            EXPECT_EQ(procLines,
                      std::vector<LogLine>{info("摄像头总数: " + std::to_string(c.cameras))});
        } else {
            // Logged by the load and again by Start.
            ASSERT_EQ(procLines.size(), 2u);
            EXPECT_EQ(procLines[0], procLines[1]);
            EXPECT_EQ(procLines[0].level, Level::Info);
            EXPECT_TRUE(procLines[0].msg.starts_with("解析models配置错误: ")) << procLines[0].msg;
            // The reason itself comes from the decoder, so the test asks only that some text
            // follows the prefix.
            EXPECT_GT(procLines[0].msg.size(), std::string("解析models配置错误: ").size());
        }
        // The refresh task is launched once whatever the configuration holds, even when it does
        // not decode. The count is read without a wait, so the launch has to be done by the time
        // Start returns.
        EXPECT_EQ(rig.rec->refreshes(), 1);
    }
}

// The document is logged at every start: whole up to 64 KiB, cut past that (a configuration of
// 100,000 cameras made a line of a hundred megabytes).
TEST(CameraDriverLoad, LongDocumentIsLoggedCut) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    // An empty list padded with blanks: valid JSON of 1 + 70000 + 1 = 70002 bytes, so it passes
    // the limit of 65536 and still loads with no cameras.
    const std::string doc = "[" + std::string(70000, ' ') + "]";
    ASSERT_TRUE(rig.driver->Start(app, doc).has_value());
    EXPECT_EQ(rig.driver->cameraCount(), 0u);
    auto lines = app.logs.lines();
    ASSERT_FALSE(lines.empty());
    // The kept part is the opening bracket and 65535 blanks; the suffix gives the length of the
    // full document, not of what was cut off.
    EXPECT_EQ(lines.front(), info("通用摄像头驱动配置:" + doc.substr(0, 65536) +
                                  " ...[cut, 70002 bytes in all]\n"));
}

TEST(CameraDriverLoad, HandleModelsReportsTheDecodingError) {
    ProcessLogCapture proc;
    Rig rig;
    // Valid JSON, but the element is a number where a model is needed. Called directly, without
    // Start, so the error is logged once here and not twice as in the load table.
    auto r = rig.driver->handleModels("[1]");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(proc.logs.lines(),
              std::vector<LogLine>{info("解析models配置错误: " + r.error().text)});
    // A failed load leaves the driver usable. This call comes after the log comparison because it
    // may add a line of its own.
    EXPECT_TRUE(rig.driver->handleModels("[]").has_value());
}

TEST(CameraDriverLoad, DevicesCarryTheirMergedTags) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    const std::string config = R"([{"name":"m",
      "device":{"tags":[
        {"id":"state","name":"model state","range":{"minValue":0,"maxValue":1},"fixed":2},
        {"id":"extra","name":"model extra"}]},
      "devices":[{"id":"cam","device":{"tags":[{"id":"state","name":"device state","mod":1}]}}]}])";
    ASSERT_TRUE(rig.driver->Start(app, config).has_value());
    rig.settle(1);
    auto dev = rig.driver->lookup("cam");
    ASSERT_TRUE(dev);
    const auto& tags = dev->tags();
    // Must stop the test on a mismatch, since the lines below index both elements.
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].ID, "state");
    EXPECT_EQ(tags[0].Name, "device state");
    // The merged "state" tag takes its name and mod from the device, and fixed and range, which
    // the device leaves out, from the model.
    EXPECT_EQ(tags[0].Mod, sdk::Value(1.0));
    EXPECT_EQ(tags[0].Fixed, sdk::Value(2.0));
    // Asserted first because the next line dereferences what find() returns.
    ASSERT_TRUE(tags[0].Range.isObject());
    EXPECT_EQ(*tags[0].Range.find("maxValue"), sdk::Value(1.0));
    EXPECT_EQ(tags[1].ID, "extra");
    EXPECT_EQ(tags[1].Name, "model extra");
}

// Cameras without tags of their own share their model's merged list; one with its own keeps
// its own merge; another model's cameras get theirs; a reload replaces what was shared.
TEST(CameraDriverLoad, ModelTagsAreSharedPerModelAndReplacedByReload) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    // Only the name of m1's "state" tag varies, so a difference after the reload can come from
    // nothing else. Camera "c" has an empty tag list, which must count the same as having none.
    auto config = [](std::string_view m1State) {
        return std::string(R"([{"name":"m1","device":{"tags":[{"id":"state","name":")") +
               std::string(m1State) + R"("},{"id":"extra","name":"m1 extra"}]},
          "devices":[{"id":"a"},{"id":"b","device":{"tags":[{"id":"state","name":"b state"}]}},
                     {"id":"c","device":{"tags":[]}}]},
          {"name":"m2","device":{"tags":[{"id":"state","name":"m2 state","fixed":1}]},
           "devices":[{"id":"d"}]}])";
    };
    // Comparing the encoded JSON covers all encoded members of a tag at once. A null handle
    // becomes "none", which cannot equal an encoded list, so a missing camera shows as a failed
    // comparison and not as a crash.
    auto image = [](const camera::CameraHandle& cam) {
        return cam ? sdk::encodeJson(cam->tags()).value() : std::string("none");
    };
    auto names = [&](std::initializer_list<std::pair<std::string, std::string>> tags) {
        std::vector<camera::Tag> list;
        for (const auto& [id, name] : tags)
            list.push_back(camera::Tag{name, id, {}, {}, {}, {}, {}});
        return sdk::encodeJson(list).value();
    };

    ASSERT_TRUE(rig.driver->Start(app, config("m1 state")).has_value());
    // Two models make two initial passes. They must be over before the Reload below, which drops
    // passes that have not begun; the later wait for four would then time out.
    rig.settle(2);
    auto a = rig.driver->lookup("a"), b = rig.driver->lookup("b"), c = rig.driver->lookup("c"),
         d = rig.driver->lookup("d");
    EXPECT_EQ(image(a), names({{"state", "m1 state"}, {"extra", "m1 extra"}}));
    EXPECT_EQ(image(b), names({{"state", "b state"}, {"extra", "m1 extra"}}));
    EXPECT_EQ(image(c), image(a));
    // The members are positional: name, id, tag value, fixed, mod, range, value. The 1.0 in fourth
    // place is therefore "fixed".
    camera::Tag m2State{"m2 state", "state", {}, sdk::Value(1.0), {}, {}, {}};
    EXPECT_EQ(image(d), sdk::encodeJson(std::vector<camera::Tag>{m2State}).value());
    ASSERT_TRUE(a && c);
    // Compares the pointers and not the contents, which were found equal above.
    EXPECT_EQ(a->Tags, c->Tags);  // one list for the model, not one per camera

    ASSERT_TRUE(rig.driver->Reload(app, config("m1 state, reloaded")).has_value());
    // The recorder's count is cumulative: two passes from Start and two from Reload.
    rig.settle(4);
    EXPECT_EQ(image(rig.driver->lookup("a")),
              names({{"state", "m1 state, reloaded"}, {"extra", "m1 extra"}}));
    EXPECT_EQ(image(rig.driver->lookup("b")), names({{"state", "b state"}, {"extra", "m1 extra"}}));
    EXPECT_EQ(image(rig.driver->lookup("c")), image(rig.driver->lookup("a")));
    // A handle taken before the reload still reads as the copy it stands for.
    EXPECT_EQ(image(a), names({{"state", "m1 state"}, {"extra", "m1 extra"}}));
}

// Cameras whose merged tags come out the same to the bit share one list, whether the device
// has tags of its own or not; any difference (even 0 against -0) keeps a list of its own.
TEST(CameraDriverLoad, CamerasWithTheSameMergedTagsShareOneList) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    // Has a zero and a nested range so that sharing must compare values in depth, down to the sign
    // of a zero.
    const std::string model = R"({"id":"state","name":"s","fixed":0,"range":[0,{"max":1}]})";
    // `tags` is pasted between the brackets as it is, so it must be the JSON text of one or more
    // tags, separated by commas.
    auto device = [](std::string id, std::string tags) {
        return R"({"id":")" + id + R"(","device":{"tags":[)" + tags + "]}}";
    };
    // copy1 and copy2 repeat the model's tag, so their merge equals the model's own list.
    // minusZero differs only in the sign of "fixed". one1 and one2 leave out the name, which then
    // stays empty, so they match each other but not the model.
    std::string devices =
        R"({"id":"bare"},)" + device("copy1", model) + "," + device("copy2", model) + "," +
        device("minusZero", R"({"id":"state","name":"s","fixed":-0.0,"range":[0,{"max":1}]})") +
        "," + device("one1", R"({"id":"state","fixed":1})") + "," +
        device("one2", R"({"id":"state","fixed":1})") + "," + device("extra", R"({"id":"x"})");
    // More different lists than a model keeps to compare with: each still gets its own merge.
    for (int i = 0; i < 10; ++i)
        devices += "," + device("many" + std::to_string(i),
                                R"({"id":"state","name":"n)" + std::to_string(i / 2) + R"("})");
    const std::string config =
        R"([{"name":"m","device":{"tags":[)" + model + R"(]},"devices":[)" + devices + "]}]";
    ASSERT_TRUE(rig.driver->Start(app, config).has_value());
    rig.settle(1);

    // The configuration is decoded again here so that the expected tags come from tagsMerge() on
    // each device. This shows that sharing gives no camera another's tags; the merge rules
    // themselves are checked in the TagsMerge table.
    std::vector<camera::Model> models;
    ASSERT_TRUE(sdk::decodeJson(config, models).has_value());
    for (const auto& d : *models[0].Devices) {
        auto cam = rig.driver->lookup(d.Id);
        ASSERT_TRUE(cam) << d.Id;
        EXPECT_EQ(
            sdk::encodeJson(cam->tags()).value(),
            sdk::encodeJson(camera::tagsMerge(models[0].DeviceConfig.Tags, d.DeviceConfig.Tags))
                .value())
            << d.Id;
    }
    // Returns the address of the list for comparing identity. The raw pointers stay valid because
    // no reload happens in this test and the table keeps the lists.
    auto tags = [&](const std::string& id) { return rig.driver->lookup(id)->Tags.get(); };
    EXPECT_EQ(tags("copy1"), tags("bare"));
    EXPECT_EQ(tags("copy2"), tags("bare"));
    EXPECT_EQ(tags("one2"), tags("one1"));
    EXPECT_EQ(tags("many1"), tags("many0"));
    for (const char* own : {"minusZero", "one1", "extra", "many0"})
        EXPECT_NE(tags(own), tags("bare")) << own;
    EXPECT_NE(tags("minusZero"), tags("one1"));
}

TEST(TagsMerge, Table) {
    using camera::Tag;
    // The parameter order differs from the member order of Tag, so that the members used most can
    // be given first. In tag("s", "model", 1, 2, 3, ...) fixed is 1, mod is 2 and the tag value is
    // 3.
    auto tag = [](std::string id, std::string name, sdk::Value fixed = {}, sdk::Value mod = {},
                  sdk::Value tagValue = {}, sdk::Value range = {}, sdk::Value value = {}) {
        return Tag{std::move(name), std::move(id),    std::move(tagValue), std::move(fixed),
                   std::move(mod),  std::move(range), std::move(value)};
    };
    sdk::Value::Object rangeObj{{"active", sdk::Value("fixed")}};
    sdk::Value range(rangeObj);
    struct Case {
        const char* name;
        std::vector<Tag> model, device, want;
    };
    // Two rules are easy to confuse. A repeated device tag replaces the earlier one whole but
    // keeps its place: "second" comes before "T" and the first one's fixed 1 is lost. A repeated
    // model tag only fills gaps: fixed stays 1 against the later 7, while the missing mod becomes
    // 8.
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"model only", {tag("a", "A")}, {}, {tag("a", "A")}},
        {"device only", {}, {tag("a", "A")}, {tag("a", "A")}},
        {"device members win, missing ones come from the model",
         {tag("s", "model", 1, 2, 3, range, "mv")},
         {tag("s", "device", {}, 9, {}, {}, "dv")},
         {tag("s", "device", 1, 9, 3, range, "dv")}},
        {"name and value stay the device's even when empty",
         {tag("s", "model", {}, {}, {}, {}, 5)},
         {tag("s", "")},
         {tag("s", "")}},
        {"a later device tag replaces an earlier one",
         {},
         {tag("s", "first", 1), tag("t", "T"), tag("s", "second")},
         {tag("s", "second"), tag("t", "T")}},
        {"a second model tag of an id fills what the first left none",
         {tag("n", "first", 1), tag("n", "second", 7, 8)},
         {},
         {tag("n", "first", 1, 8)}},
        {"model tags the device lacks are added after the device's",
         {tag("m1", "M1"), tag("d", "model d", {}, 4), tag("m2", "M2")},
         {tag("d", "D")},
         {tag("d", "D", {}, 4), tag("m1", "M1"), tag("m2", "M2")}},
    };
    // The encoded text also fixes the order of the tags, which is part of the expected result.
    auto image = [](const std::vector<Tag>& tags) { return sdk::encodeJson(tags).value(); };
    for (const auto& c : cases)
        EXPECT_EQ(image(camera::tagsMerge(c.model, c.device)), image(c.want)) << c.name;
}

TEST(CameraDriverSchedule, EachModelRunsAtOnceThenEveryPeriod) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    ASSERT_TRUE(rig.driver
                    ->Start(app, R"([
                        {"name":"two","device":{"settings":{"interval":2.7}},"devices":[{"id":"a"}]},
                        {"name":"five","devices":[{"id":"b"}]}])")
                    .has_value());
    rig.settle(2);
    // Minute 0 checks the runs made at once, before the clock has moved.
    for (int minute = 0; minute <= 10; ++minute) {
        if (minute > 0) rig.clock->advance(1min);
        ASSERT_TRUE(rig.clock->waitIdle(1));
        // The first run plus one per full period. At minute 4 this gives 1 + 4/2 = 3 and 1 + 4/5 =
        // 1, at minute 10 it gives 6 and 3. Model "two" has 2.7 in its settings, which is cut to 2
        // minutes.
        std::size_t two = 1 + minute / 2, five = 1 + minute / 5;
        ASSERT_TRUE(rig.rec->waitPeriodic(two + five)) << "minute " << minute;
        // The wait above only proves that enough runs came in all; these exact counts per model
        // also catch a run too many or one credited to the wrong model.
        EXPECT_EQ(rig.rec->periodicOf("two"), two) << "minute " << minute;
        EXPECT_EQ(rig.rec->periodicOf("five"), five) << "minute " << minute;
        // Singleton jobs skip a period whose previous run still works: let the runs end.
        ASSERT_TRUE(rig.driver->scheduler()->waitRunsFinished(gbtest::kWaitLimit));
    }
}

TEST(CameraDriverLifecycle, RepeatedStartKeepsOneSchedulerAndOneRefreshTask) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    const std::string config = R"([{"name":"m","devices":[{"id":"a"}]}])";
    // Holding the schedulers keeps the replaced ones alive. They can then still be asked for their
    // state, and a new one cannot reuse an old address and look like the same object.
    std::vector<std::shared_ptr<sdk::Scheduler>> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.driver->Start(app, config).has_value());
        seen.push_back(rig.driver->scheduler());
        // Waiting inside the loop lets this Start's run be recorded before the next Start stops
        // its scheduler.
        ASSERT_TRUE(rig.rec->waitPeriodic(i + 1));  // each Start's job runs at once
    }
    rig.settle(3);
    EXPECT_EQ(rig.rec->refreshes(), 1);
    EXPECT_EQ(app.logs.count(Level::Info, "通用摄像头驱动配置:" + config + "\n"), 3u);

    std::set<sdk::Scheduler*> distinct;
    for (const auto& s : seen) distinct.insert(s.get());
    EXPECT_EQ(distinct.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(seen[i]->IsRunning()) << "scheduler " << i << " left running";
        EXPECT_EQ(seen[i]->Len(), 0u) << "scheduler " << i << " kept its jobs";
    }
    EXPECT_TRUE(seen[2]->IsRunning());
    EXPECT_EQ(seen[2]->Len(), 1u);

    // One period later the model is checked once, not once per Start.
    ASSERT_TRUE(seen[2]->waitRunsFinished(gbtest::kWaitLimit));
    ASSERT_TRUE(rig.clock->waitIdle(1));
    EXPECT_EQ(rig.clock->sleepers(), 1u);  // one timer thread in the whole driver
    // One default period of 5 minutes. Three runs came from the three Starts, so one live job
    // brings the total to 4; jobs left on the older schedulers would push it higher.
    rig.clock->advance(5min);
    ASSERT_TRUE(rig.clock->waitIdle(1));
    ASSERT_TRUE(rig.rec->waitPeriodic(4));
    EXPECT_EQ(rig.rec->periodic().size(), 4u);
}

TEST(CameraDriverLifecycle, ReloadReplacesTableAndJobsOnTheSameScheduler) {
    ProcessLogCapture proc;
    // Two apps make it visible which one the driver writes to and holds after the reload.
    FakeApp first, second;
    Rig rig;
    ASSERT_TRUE(rig.driver->Start(first, R"([{"name":"old","devices":[{"id":"a1"},{"id":"a2"}]}])")
                    .has_value());
    rig.settle(1);
    auto sched = rig.driver->scheduler();

    ASSERT_TRUE(rig.driver
                    ->Reload(second, R"([{"name":"new","device":{"settings":{"interval":3}},
                                         "devices":[{"id":"b1"}]}])")
                    .has_value());
    EXPECT_EQ(rig.driver->scheduler(), sched);
    EXPECT_TRUE(sched->IsRunning());
    ASSERT_EQ(sched->jobs().size(), 1u);
    EXPECT_EQ(sched->jobs()[0].period, std::chrono::minutes(3));
    // The driver keeps the address of the app passed last, so an app must outlive its use by the
    // driver.
    EXPECT_EQ(rig.driver->dg(), &second);
    EXPECT_FALSE(rig.driver->lookup("a1"));
    EXPECT_TRUE(rig.driver->lookup("b1"));
    EXPECT_EQ(rig.driver->cameraCount(), 1u);

    // The new model gets its initial pass and its first periodic run at once.
    rig.settle(2);
    ASSERT_TRUE(rig.rec->waitPeriodicOf("new", 1));
    // The first line is "reload" in place of the configuration text that Start logs; the period
    // lines follow as they do for Start.
    EXPECT_EQ(second.logs.lines(), concat({{info("reload")}, periodLines("3.000000", "3")}));
    EXPECT_EQ(first.logs.count(Level::Info, "reload"), 0u);
    EXPECT_EQ(rig.rec->refreshes(), 1);
}

TEST(CameraDriverLifecycle, ReloadWithUndecodableTextEmptiesTheTable) {
    FakeApp app;
    Rig rig;
    {
        // Takes in the process log of the Start and ends with the block, so that proc below sees
        // the lines of the Reload alone.
        ProcessLogCapture quiet;
        ASSERT_TRUE(rig.driver->Start(app, R"([{"name":"m","devices":[{"id":"a"}]}])").has_value());
    }
    rig.settle(1);
    ProcessLogCapture proc;
    // Success again, although the old cameras are lost: the reload does not keep the previous
    // table when the new text cannot be decoded.
    ASSERT_TRUE(rig.driver->Reload(app, "not json").has_value());
    EXPECT_EQ(rig.driver->cameraCount(), 0u);
    auto sched = rig.driver->scheduler();
    EXPECT_EQ(sched->Len(), 0u);
    // The scheduler runs on without jobs, ready for a later reload.
    EXPECT_TRUE(sched->IsRunning());
    auto lines = proc.logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_TRUE(lines[0].msg.starts_with("解析models配置错误: "));
}

TEST(CameraDriverLifecycle, ReloadBeforeAnyStartSetsUpWhatStartWould) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    ASSERT_TRUE(rig.driver->Reload(app, R"([{"name":"m","devices":[{"id":"a"}]}])").has_value());
    auto sched = rig.driver->scheduler();
    ASSERT_TRUE(sched);
    EXPECT_TRUE(sched->IsRunning());
    EXPECT_EQ(sched->Len(), 1u);
    EXPECT_EQ(rig.rec->refreshes(), 1);
    rig.settle(1);
    ASSERT_TRUE(rig.rec->waitPeriodic(1));
    // The refresh task was launched by the Reload above, so this Start must not launch a second
    // one.
    ASSERT_TRUE(rig.driver->Start(app, "[]").has_value());
    EXPECT_EQ(rig.rec->refreshes(), 1);
}

TEST(CameraDriverLifecycle, StopStopsAndClearsTheSchedulerOnly) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    EXPECT_TRUE(rig.driver->Stop(app).has_value());  // nothing to stop yet
    ASSERT_TRUE(rig.driver->Start(app, R"([{"name":"m","devices":[{"id":"a"}]}])").has_value());
    rig.settle(1);
    // The run made at once has to be recorded before Stop, or the exact count of one below would
    // depend on timing.
    ASSERT_TRUE(rig.rec->waitPeriodic(1));
    EXPECT_TRUE(rig.driver->Stop(app).has_value());
    auto sched = rig.driver->scheduler();
    EXPECT_FALSE(sched->IsRunning());
    EXPECT_EQ(sched->Len(), 0u);
    // Stop leaves the table alone, so lookups go on answering afterwards.
    EXPECT_EQ(rig.driver->cameraCount(), 1u);
    // Twelve default periods: a surviving job would have been due, yet the count must stay at the
    // single run made before Stop.
    rig.clock->advance(1h);
    EXPECT_EQ(rig.rec->periodic().size(), 1u);
    EXPECT_EQ(rig.clock->sleepers(), 0u);
}

TEST(CameraDriverLifecycle, UnavailableTimeZoneFallsBackToUtc) {
    ProcessLogCapture proc;
    FakeApp app;
    Rig rig;
    rig.rec->failLocation("unknown time zone Mars/Base");
    ASSERT_TRUE(rig.driver->Start(app, "[]").has_value());
    auto lines = app.logs.lines();
    ASSERT_FALSE(lines.empty());
    // The error is the very first line, so the time zone is settled before the configuration is
    // logged.
    EXPECT_EQ(lines[0], error("location设置错误:unknown time zone Mars/Base\n"));
    EXPECT_EQ(rig.driver->scheduler()->location(), sdk::utcLocation());

    // The counterpart with a working location, on its own app so that the error above cannot show
    // up in its log.
    FakeApp other;
    Rig fine;
    ASSERT_TRUE(fine.driver->Start(other, "[]").has_value());
    EXPECT_EQ(fine.driver->scheduler()->location().name, "Asia/Shanghai");
    EXPECT_EQ(other.logs.messages(Level::Error).size(), 0u);
}

TEST(CameraDriverOperations, DebugWriteTagAndSchemaAnswers) {
    // No Start is made here: these three operations answer without a loaded configuration.
    FakeApp app;
    Rig rig;
    for (std::string_view data : {"", "anything", "{\"a\":1}"}) {
        auto r = rig.driver->Debug(app, data);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, sdk::Value("implement me"));
    }
    sdk::Command cmd{"node", "sn", sdk::Value("x")};
    // Twice, to show that the warning is given at each call and not just the first time.
    for (int i = 0; i < 2; ++i) {
        auto r = rig.driver->WriteTag(app, cmd);
        ASSERT_TRUE(r.has_value());
        // The unimplemented write counts as a success with a null value, so a caller cannot tell
        // from the result that nothing was written.
        EXPECT_TRUE(r->isNull());
    }
    EXPECT_EQ(app.logs.count(Level::Warning, "未实现WriteTag"), 2u);
    auto s1 = rig.driver->Schema(app);
    auto s2 = rig.driver->Schema(app);
    ASSERT_TRUE(s1.has_value() && s2.has_value());
    EXPECT_EQ(*s1, *s2);
    EXPECT_EQ(*s1, std::string(camera::schema));
    EXPECT_EQ(app.logs.count(Level::Warning, "读取Schema"), 2u);
    // None of the calls above may have sent points or node updates to the app.
    EXPECT_TRUE(app.points().empty());
    EXPECT_TRUE(app.nodeUpdates().empty());
}

// Reloads, restarts and stops race with table lookups from outside and from the checks; run
// under ThreadSanitizer this shows that every access is guarded.
TEST(CameraDriverConcurrency, ReloadsStartsAndLookupsUnderContention) {
    ProcessLogCapture proc;
    FakeApp appA, appB;
    Rig rig;
    // Together the two configurations hold the ids a, b, c and d, and "b" is in both. As Start
    // adds to the table instead of replacing it, four is the most the table can hold.
    const std::string configs[2] = {
        R"([{"name":"m1","devices":[{"id":"a"},{"id":"b"}]},
            {"name":"m2","device":{"settings":{"interval":1}},"devices":[{"id":"c"}]}])",
        R"([{"name":"m3","device":{"settings":{"interval":2}},"devices":[{"id":"b"},{"id":"d"}]},
            {"name":"m4","devices":[]}])",
    };
    // "zz" is in neither configuration, so lookups that find nothing run in the race as well.
    const std::string ids[] = {"a", "b", "c", "d", "zz"};
    constexpr int kReloads = 60, kStarts = 15, kLookups = 3000;

    // Counts loads that have returned. With all 60 reloads and 15 starts done it is 75, which
    // makes the bound on initial passes at the end 150.
    std::atomic<int> loads{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // A failed ASSERT inside a thread's lambda returns from that lambda only; the other threads go
    // on and are joined as usual.
    threads.emplace_back([&] {
        for (int i = 0; i < kReloads; ++i) {
            ASSERT_TRUE(rig.driver->Reload(i % 2 ? appA : appB, configs[i % 2]).has_value());
            ++loads;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kStarts; ++i) {
            // The pairing of app and configuration is the same as in the reloads: appB goes with
            // configs[0] and appA with configs[1].
            ASSERT_TRUE(rig.driver->Start(i % 2 ? appB : appA, configs[(i + 1) % 2]).has_value());
            ++loads;
            // Stops after the 5th, 10th and 15th Start, so reloads also meet a stopped scheduler.
            if (i % 5 == 4) {
                ASSERT_TRUE(rig.driver->Stop(appA).has_value());
            }
        }
    });
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop variable is gone or changed by the time the
        // thread reads it; the rest is captured by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            std::size_t found = 0;
            for (int i = 0; i < kLookups; ++i) {
                // The offset t keeps the two threads on different ids at the same step. The handle
                // may be used after a reload has replaced the table, as it keeps its own copy
                // alive.
                if (auto dev = rig.driver->lookup(ids[(i + t) % 5])) {
                    found += dev->Id.empty() ? 0 : 1;
                    // No configuration here sets an SIP host, so each camera found must give the
                    // default, whichever load it came from.
                    EXPECT_EQ(dev->sipHost(), "127.0.0.1:8081");
                }
                EXPECT_LE(rig.driver->cameraCount(), 4u);  // Start adds to the table
                // Null until the first load has got far enough to set it; after that it must be
                // one of the two apps.
                if (auto* dg = rig.driver->dg()) {
                    EXPECT_TRUE(dg == &appA || dg == &appB);
                }
                // The local shared_ptr keeps this scheduler alive for the call even if a Start
                // replaces it meanwhile.
                if (auto s = rig.driver->scheduler()) (void)s->Len();
            }
            (void)found;
        });
    }
    // Moves the clock so that periodic checks fall due during the reloads. It ends after 200
    // minutes or once the other threads are done, whichever comes first.
    std::thread ticker([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            rig.clock->advance(1min);
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    // Set only after the joins, so the ticker may go on for as long as there is something to race
    // with.
    done = true;
    ticker.join();

    // Reload and Start race to be the first load, and still only one of them may launch the
    // refresh task.
    EXPECT_EQ(rig.rec->refreshes(), 1);
    ASSERT_TRUE(rig.driver->Stop(appA).has_value());  // waits for a pass still running
    EXPECT_FALSE(rig.driver->scheduler()->IsRunning());
    // Every load launched one initial pass per model with devices, two per load; the next load
    // dropped those not yet begun, so at most that many ran.
    EXPECT_LE(rig.rec->once().size(), 2 * static_cast<std::size_t>(loads.load()));
}

}  // namespace
