// Command execution: Run and BatchRun of the camera driver.
#include "services/driver/run.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <thread>

#include "models/command.hpp"
#include "sdk/base/fmt.hpp"
#include "sdk/base/json.hpp"
#include "sdk/base/record.hpp"
#include "sdk/base/text.hpp"
#include "sdk/health/health.hpp"
#include "sdk/logger/logger.hpp"
#include "services/client/media_client.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/camera_metrics.hpp"
#include "services/driver/ptz.hpp"

namespace camera {

namespace {

constexpr std::string_view kErrNotFound = "平台中未找到该设备";
constexpr std::string_view kErrUnknown = "未知指令";

// What only the extended controls read of an op: the second field ("data", e.g. the preset of
// a tour) and the form item bound into it. Decoded only when they are on, so that with them off
// a command decodes exactly as before.
struct OpData {
    sdk::Value Data;
    std::string DataParam;

    static constexpr auto members() {
        return std::tuple{sdk::member("data", &OpData::Data),
                          sdk::member("dataParam", &OpData::DataParam)};
    }
};

struct RunData {
    std::vector<OpData> Ops;

    static constexpr auto members() { return std::tuple{sdk::member("ops", &RunData::Ops)}; }
};

// Narrows by saturating, so that a huge speed keeps its sign: 3000000000 becomes INT_MAX, which a
// later move clamps to 10, where a plain cast could turn it negative and so into 3.
int saturateInt(std::int64_t n) {
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

}  // namespace

RunOptions defaultRunOptions() {
    RunOptions o;
    o.send = [](std::string_view host, std::string_view sipId, std::string_view channel,
                std::string_view ptzCmd) {
        return client::SendControl(host, sipId, channel, ptzCmd);
    };
    o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    o.printLine = [](std::string_view line) {
        std::string s(line);
        s.push_back('\n');
        std::fwrite(s.data(), 1, s.size(), stdout);  // one write: lines never interleave
        std::fflush(stdout);
    };
    return o;
}

sdk::Result<void> sendWithStop(const RunOptions& o, const PtzTarget& t, std::string_view text,
                               bool stopAfter, std::string_view stopText) {
    if (auto r = o.send(t.host, t.sipId, t.channel, text); !r) return r;
    if (!stopAfter) return sdk::ok();
    o.sleep(o.stopDelay);
    sdk::Result<void> r;
    for (int i = 0; i < std::max(o.stopTries, 1); ++i) {
        if (i > 0) o.sleep(o.stopRetryGap);
        r = o.send(t.host, t.sipId, t.channel, stopText);
        if (r) return r;
    }
    o.printLine(r.error().text);
    return r;
}

struct CameraDriver::PreparedRun {
    std::string logged;  // the command's JSON as the debug line shows it (cut)
    RunCMD cmd;          // its ops with the form's values bound
    // The extended controls' numbered texts, built (and checked) before anything is sent.
    std::vector<std::string> controlTexts;
};

namespace {

void logNode(sdk::Logger& log, const std::string& nodeId) {
    if (log.enabled(sdk::Level::Debug))
        log.Debug("run deviceID: " + sdk::cutText(nodeId, sdk::kIdTextLimit));
}

}  // namespace

sdk::Result<CameraDriver::PreparedRun> CameraDriver::prepareRun(sdk::Logger& log,
                                                                const std::string& nodeId,
                                                                const sdk::Value& command) const {
    PreparedRun out;
    std::string text;
    if (auto j = sdk::json::encode(command)) {
        text = std::move(*j);
    } else {
        log.Error("run command Marshal err " + sdk::cutText(nodeId, sdk::kIdTextLimit) + " " +
                  j.error().text);
        return sdk::fail(std::string(kErrNotFound));
    }
    // Decoded from the command's value, which holds what its text would parse to: the text
    // (for the log line) parsed into a tree of its own doubled the memory of a large command,
    // and the extended controls' decoding below tripled it.
    RunCMD& cmd = out.cmd;
    if (!sdk::decode(command, cmd)) return sdk::fail(std::string(kErrNotFound));
    out.logged = sdk::cutText(text, sdk::kCommandTextLimit);
    if (log.enabled(sdk::Level::Debug)) log.Debug("run command: " + out.logged);
    if (cmd.Ops.size() > options_.maxRunOps)
        return sdk::fail(sdk::fmt("指令的操作数%d超过上限%d(run.maxOps)",
                                  static_cast<long long>(cmd.Ops.size()),
                                  static_cast<long long>(options_.maxRunOps)));

    if (cmd.Params) {
        for (auto& op : cmd.Ops)
            if (auto it = cmd.Params->find(op.Param); it != cmd.Params->end())
                op.Value = it->second;
    }

    // The extended controls: their second fields, bound as the values are; and every numbered
    // one checked before anything is sent, so that a bad number never leaves a tour half set up.
    out.controlTexts.resize(cmd.Ops.size());
    if (options_.extendedPtz) {
        RunData extra;
        if (!sdk::decode(command, extra)) return sdk::fail(std::string(kErrNotFound));
        extra.Ops.resize(cmd.Ops.size());
        // Unlike "param", an op without "dataParam" binds nothing: the empty name is no item.
        if (cmd.Params) {
            for (auto& d : extra.Ops)
                if (auto it = cmd.Params->find(d.DataParam);
                    !d.DataParam.empty() && it != cmd.Params->end())
                    d.Data = it->second;
        }
        for (std::size_t i = 0; i < cmd.Ops.size(); ++i) {
            if (findAction(cmd.Ops[i].Action)) continue;
            const ControlInfo* c = findControl(cmd.Ops[i].Action);
            if (!c || c->kind != ControlKind::Numbered) continue;
            auto built = buildControlCmd(*c, cmd.Ops[i].Value, extra.Ops[i].Data);
            if (!built) return std::unexpected(built.error());
            out.controlTexts[i] = std::move(*built);
        }
    }
    return out;
}

sdk::Answer CameraDriver::Run(sdk::App& dg, const sdk::Command& command) {
    auto dev = lookup(command.NodeId);
    if (!dev) return sdk::fail(std::string(kErrNotFound));
    auto& log = dg.GetLogger();
    logNode(log, command.NodeId);
    auto prepared = prepareRun(log, command.NodeId, command.Command);
    if (!prepared) return std::unexpected(prepared.error());
    return runPrepared(*prepared, dev);
}

sdk::Answer CameraDriver::runPrepared(const PreparedRun& run, const CameraHandle& dev) {
    const RunOptions& opts = options_.run;
    const RunCMD& cmd = run.cmd;
    const PtzTarget target{dev->sipHost(), dev->SipID, dev->ChannelID};
    bool stop = false;
    std::string_view stopText = kStopText;  // the stop of the last jog: moves' or focus/iris'
    for (std::size_t i = 0; i < cmd.Ops.size(); ++i) {
        const Op& op = cmd.Ops[i];
        const ActionInfo* action = findAction(op.Action);
        const ControlInfo* control =
            !action && options_.extendedPtz ? findControl(op.Action) : nullptr;
        if (!action && !control) {
            opts.printLine(kErrUnknown);
            return sdk::fail(std::string(kErrUnknown));
        }
        std::string ptz;
        if (control) {
            switch (control->kind) {
                case ControlKind::FocusIris:
                    ptz = buildFocusIrisCmd(*control, op.Value, cameraSpeed_.load());
                    stop = !op.Continue;
                    stopText = kFocusIrisStopText;
                    break;
                case ControlKind::FocusIrisStop:
                    ptz = kFocusIrisStopText;
                    break;
                case ControlKind::Numbered:
                    ptz = run.controlTexts[i];
                    // A started tour or scan runs until a stop: none may follow it.
                    if (control->startsMotion) stop = false;
                    break;
            }
            if (auto r = timedPtz(op.Action,
                                  [&] { return sendWithStop(opts, target, ptz, stop, stopText); });
                !r)
                return std::unexpected(r.error());
            continue;
        }
        switch (action->kind) {
            case ActionKind::Move: {
                auto built = buildPtzCmd(op, ptzHeader(action->code), cameraSpeed_.load());
                if (!built) return std::unexpected(built.error());
                ptz = std::move(*built);
                stop = !op.Continue;
                stopText = kStopText;
                break;
            }
            case ActionKind::Zoom:
                ptz = action->fixedText;
                stop = !op.Continue;
                stopText = kStopText;
                break;
            case ActionKind::Stop:
                ptz = action->fixedText;
                break;
            case ActionKind::Speed:
                // No clamping here: the move clamps when it reads the speed.
                cameraSpeed_.store(saturateInt(integerOf(op.Value).value_or(3)));
                break;
            case ActionKind::Preset: {
                auto built = buildPresetCmd(action->presetWord, op.Value);
                if (!built) return sdk::fail(std::string(kErrCheck));
                ptz = std::move(*built);
                break;
            }
        }
        if (auto r = timedPtz(op.Action,
                              [&] { return sendWithStop(opts, target, ptz, stop, stopText); });
            !r)
            return std::unexpected(r.error());
    }
    return sdk::Value(std::string());
}

sdk::Answer CameraDriver::BatchRun(sdk::App& dg, const sdk::BatchCommand& batch) {
    if (batch.NodeIds.size() > options_.maxBatchNodeIds)
        return sdk::fail(sdk::fmt("批量指令的设备数%d超过上限%d(run.maxNodeIds)",
                                  static_cast<long long>(batch.NodeIds.size()),
                                  static_cast<long long>(options_.maxBatchNodeIds)));
    // Node by node as runs of their own (the same lines, the same first failure), but the
    // command is decoded at the first node found, once: the copy and the decoding for every
    // node made 1,000 nodes with a 10 MiB command cost 96 s of CPU.
    auto& log = dg.GetLogger();
    std::optional<PreparedRun> prepared;
    for (const auto& id : batch.NodeIds) {
        auto dev = lookup(id);
        if (!dev) return sdk::fail(std::string(kErrNotFound));
        logNode(log, id);
        if (!prepared) {
            auto p = prepareRun(log, id, batch.Command);
            if (!p) return std::unexpected(p.error());
            prepared = std::move(*p);
        } else if (log.enabled(sdk::Level::Debug)) {
            log.Debug("run command: " + prepared->logged);
        }
        if (auto r = runPrepared(*prepared, dev); !r) return std::unexpected(r.error());
    }
    return sdk::Value();
}

}  // namespace camera
