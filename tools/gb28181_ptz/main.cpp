// gb28181-ptz: encode, explain and send GB/T 28181 PTZ control commands with the driver's own
// encoding and media-server client. Single-threaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "sdk/api/http.hpp"
#include "sdk/base/json.hpp"
#include "services/driver/camera_driver.hpp"
#include "services/driver/ptz.hpp"
#include "services/driver/run.hpp"

namespace {

// Printed as it stands by main and parseArgs. Nothing ties its wording to the code, so a change to
// the exit codes, the option names or the way values are read has to be repeated here.
constexpr const char* kHelp =
    R"(gb28181-ptz: GB/T 28181 PTZ control commands, as the gb28181-driver builds and sends them

usage:
  gb28181-ptz encode ACTION [VALUE] [--data N] [--driver-speed N]
  gb28181-ptz decode HEX
  gb28181-ptz send --host HOST:PORT --device ID --channel ID ACTION [VALUE] [--data N]
                   [--continue] [--driver-speed N]
  gb28181-ptz send --host HOST:PORT --device ID --channel ID --raw HEX
  gb28181-ptz --help

encode   prints the exact 16-digit text the driver sends for ACTION with VALUE.
decode   explains every byte of any GB/T 28181 Appendix A command (PTZ, focus/iris, presets,
         cruise, scan, auxiliary switches), checks the check nibble and the checksum, and names
         the driver action that sends exactly this text. Exit status 1 if the command is invalid.
send     sends one command to the media server's control endpoint
         (GET http://HOST:PORT/gb28181/api/control?channel=..&id=..&ptzcmd=..). A move or zoom
         without --continue is a jog: like the driver, the tool sends the stop text
         A50F0100000000B5 500 ms later (tried three times, 200 ms apart); a focus or iris
         jog is stopped by a50f0140000000f5. --raw sends HEX as given
         (after checking it) with no automatic stop.

ACTION   cameraUp cameraDown cameraLeft cameraRight cameraLeftUp cameraLeftDown cameraRightUp
         cameraRightDown cameraZoomIn cameraZoomOut cameraStop cameraSpeed cameraPreset
         setCameraPreset delCameraPreset   (exact, case-sensitive)
         and those the driver offers with ptz.extended on:
         cameraFocusFar cameraFocusNear cameraIrisOpen cameraIrisClose cameraFocusIrisStop
         cameraCruise addCruisePoint delCruisePoint setCruiseSpeed setCruiseDwell cameraScan
         setScanLeft setScanRight setScanSpeed cameraAuxOn cameraAuxOff
VALUE    moves: speed 1-10 (below 1 counts as 3, above 10 as 10; none: the driver-wide speed);
         presets: preset number (only its low 8 bits travel); cameraSpeed: the new driver speed;
         focus and iris: speed as for moves (a jog is stopped by a50f0140000000f5);
         tours, scans, switches: the tour, scan or switch number 1-255.
--data N the second field of addCruisePoint/delCruisePoint (preset; 0 removes the whole
         tour), setCruiseSpeed/setScanSpeed (speed 0-4095), setCruiseDwell (seconds 0-4095).
         Read as JSON when it is JSON (7 is a number, '"7"' a text, true a boolean), otherwise
         as a text; as in the driver, 5.9 gives speed 5 but the text "5.9" gives 3.
--driver-speed N   the driver-wide speed (cameraSpeed) to assume for moves without VALUE
                   (default 3, the driver's start value).

exit status: 0 done, 1 invalid command or refused by the media server, 2 bad usage.

examples:
  gb28181-ptz encode cameraUp 5                 a50f01087d7d00b7
  gb28181-ptz encode cameraPreset 3             a50f01820003003a
  gb28181-ptz encode cameraZoomIn               A50F011000005015
  gb28181-ptz decode a50f01084b4b0053
  gb28181-ptz decode "A5 0F 01 84 02 07 00 42"  (cruise: add preset 7 to group 2)
  gb28181-ptz encode setCruiseSpeed 1 --data 564   a50f018601342090
  gb28181-ptz send --host 127.0.0.1:8081 --device 34020000001320000001 \
                   --channel 34020000001310000001 cameraLeft 4
  gb28181-ptz send --host 10.1.2.3:8081 --device 34020000001320000001 \
                   --channel 34020000001310000001 cameraPreset 12
)";

// Ends the process with status 2. Callers rely on it not returning: after a failed check they go
// straight on to use the value they have just tested.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "gb28181-ptz: %s\n(gb28181-ptz --help shows the usage and examples)\n",
                 why.c_str());
    std::exit(2);
}

// Status 1 is for a command line that was understood but whose command could not be encoded, is
// invalid or was refused by the server. Keeping it apart from the 2 of usage lets a script tell
// the cases apart.
[[noreturn]] void failed(const std::string& why) {
    std::fprintf(stderr, "gb28181-ptz: %s\n", why.c_str());
    std::exit(1);
}

// Flushing after each line keeps the output in step with the notes on stderr, and lets a reader on
// a pipe see the first result of a jog before the wait for its stop is over.
void out(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Built from the driver's own tables, so the message for an unknown action lists a new action
// without a change here.
std::string actionList() {
    std::string s;
    for (const auto& a : camera::actions()) s += (s.empty() ? "" : " ") + std::string(a.name);
    for (const auto& c : camera::controls()) s += " " + std::string(c.name);
    return s;
}

// JSON is tried first, so 7 becomes a number and true a boolean, while fast is not JSON and stays
// a text. The kind has to survive, because the value is later read by different rules for numbers
// and texts.
sdk::Value parseValue(std::string_view arg) {
    if (auto v = sdk::json::parse(arg)) return *v;
    return sdk::Value(std::string(arg));
}

// Must drop the same four characters as ptztool::parseHex. On text which that function accepted,
// the result is exactly 16 digits. Letter case is kept, because explain compares with it and --raw
// sends the digits as given.
std::string digitsOnly(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != ':' && c != '-') s.push_back(c);
    return s;
}

// haveRaw and the optional fields tell an option that was not given from one given with an empty
// value. An empty host, device or channel, in contrast, counts as missing in cmdSend.
struct Args {
    std::vector<std::string> positional;
    std::string host, device, channel, raw;
    std::optional<std::string> data;
    bool haveRaw = false, cont = false;
    std::optional<int> driverSpeed;
};

// Starts at `from`, past the program and command names. One parser serves all the commands, so an
// option that a command does not use, such as --host with encode, is accepted without effect. When
// an option is repeated, the later value replaces the earlier one.
Args parseArgs(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string_view s = argv[i];
        // Takes the next argument whatever it looks like, even if it begins with dashes, and moves
        // the index past it so that the loop does not read it a second time.
        auto value = [&](std::string& dst) {
            if (i + 1 >= argc) usage("missing value for " + std::string(s));
            dst = argv[++i];
        };
        if (s == "--help" || s == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        }
        // Only a leading double dash marks an unknown option, so a negative VALUE such as -2 ends
        // up among the positional arguments, and so does a bare "--".
        if (s == "--host")
            value(a.host);
        else if (s == "--device")
            value(a.device);
        else if (s == "--channel")
            value(a.channel);
        else if (s == "--raw") {
            value(a.raw);
            a.haveRaw = true;
        } else if (s == "--continue")
            a.cont = true;
        else if (s == "--data") {
            std::string v;
            value(v);
            a.data = v;
        } else if (s == "--driver-speed") {
            std::string v;
            value(v);
            auto n = camera::integerOf(sdk::Value(v));
            // The range is checked before the value is narrowed to int, so a number too large for
            // it is reported instead of being changed silently.
            if (!n || *n < INT32_MIN || *n > INT32_MAX)
                usage("--driver-speed takes an integer, got '" + v + "'");
            a.driverSpeed = int(*n);
        } else if (s.starts_with("--") && s.size() > 2)
            usage("unknown option " + std::string(s));
        else
            a.positional.emplace_back(s);
    }
    return a;
}

// The result of encoding, before anything is sent. text is empty for cameraSpeed, and jog asks for
// the automatic stop, which only send acts on. stopText is a view, so it must refer to characters
// that outlive the struct, such as the driver's constants.
struct Encoded {
    std::string text;
    bool jog;
    std::string note;                               // how the value was read
    std::string_view stopText = camera::kStopText;  // what stops a jog
};

// The driver-wide speed to assume (--driver-speed), set once before any command runs.
int driverSpeed = camera::kDefaultCameraSpeed;

// The text the driver sends for this action and value.
// The text of an extended control (the driver sends these with ptz.extended on).
Encoded encodeControl(const camera::ControlInfo& c, const sdk::Value& value,
                      const std::optional<std::string>& dataArg, bool cont) {
    // The braces set the first three members and leave stopText at its default.
    Encoded e{{}, false, {}};
    switch (c.kind) {
        case camera::ControlKind::FocusIris:
            e.text = camera::buildFocusIrisCmd(c, value, driverSpeed);
            e.jog = !cont;
            // A focus or iris jog is ended by a stop text of its own, so the default must be
            // replaced wherever jog is set for these controls.
            e.stopText = camera::kFocusIrisStopText;
            e.note = "speed " +
                     std::to_string(camera::clampSpeed(camera::requestedSpeed(value, driverSpeed)));
            break;
        case camera::ControlKind::FocusIrisStop:
            e.text = camera::kFocusIrisStopText;
            break;
        case camera::ControlKind::Numbered: {
            // Without --data a default-constructed Value is passed on, not an empty text, so a
            // missing second field stays distinct from one that was given.
            auto t =
                camera::buildControlCmd(c, value, dataArg ? parseValue(*dataArg) : sdk::Value());
            if (!t) failed(t.error().text);
            e.text = *t;
            // jog stays false here: send adds no stop to a motion started this way, and the note
            // tells the user how to end it.
            if (c.startsMotion) e.note = "runs until cameraStop";
            break;
        }
    }
    return e;
}

Encoded encodeAction(const std::string& name, const std::optional<std::string>& valueArg,
                     const std::optional<std::string>& dataArg, bool cont) {
    // The basic actions are searched before the extended controls. If neither table has the name,
    // usage ends the process, so the pointer is not null after this block.
    const camera::ActionInfo* a = camera::findAction(name);
    sdk::Value value = valueArg ? parseValue(*valueArg) : sdk::Value();
    if (!a) {
        if (const camera::ControlInfo* c = camera::findControl(name))
            return encodeControl(*c, value, dataArg, cont);
        usage("unknown action '" + name + "'; one of: " + actionList());
    }
    Encoded e{{}, false, {}};
    switch (a->kind) {
        case camera::ActionKind::Move: {
            camera::Op op;
            op.Value = value;
            auto t = camera::buildPtzCmd(op, camera::ptzHeader(a->code), driverSpeed);
            if (!t) failed(t.error().text);
            e.text = *t;
            e.jog = !cont;
            // Works out the speed again with the driver's functions, only so that the note can say
            // which speed was used and why. For cameraUp 12 it reads "speed 10 (12 is out of
            // 1-10)". A missing VALUE is tested first, so an assumed speed outside the range is
            // still reported as the driver-wide one.
            auto requested = camera::requestedSpeed(value, driverSpeed);
            auto used = camera::clampSpeed(requested);
            e.note = "speed " + std::to_string(used);
            if (!valueArg)
                e.note += " (the driver-wide speed)";
            else if (value.isString() && !camera::integerOf(value))
                e.note += " (the text '" + value.asString() + "' is not an integer: 3)";
            else if (requested != used)
                e.note += " (" + std::to_string(requested) + " is out of 1-10)";
            break;
        }
        case camera::ActionKind::Zoom:
            // The text is fixed, so VALUE and the driver-wide speed play no part. It still counts
            // as a jog and is followed by the default stop unless --continue is given.
            e.text = a->fixedText;
            e.jog = !cont;
            break;
        case camera::ActionKind::Stop:
            e.text = a->fixedText;
            break;
        case camera::ActionKind::Speed:
            // text stays empty: encode prints it as a blank line and send passes it on as an empty
            // ptzcmd. The speed assumed by this process does not change.
            e.note = "the driver sends an empty ptzcmd and sets its driver-wide speed to " +
                     std::to_string(camera::integerOf(value).value_or(3));
            break;
        case camera::ActionKind::Preset: {
            auto t = camera::buildPresetCmd(a->presetWord, value);
            if (!t)
                failed(t.error().text +
                       " (the preset number must be a number or an integer text: digits with an"
                       " optional sign)");
            e.text = *t;
            // The number is read back from digits 11 and 12, which are byte 6, so the note shows
            // what really travels. Only the low 8 bits fit there: for 259 the note says preset 3.
            e.note = "preset " + std::to_string(std::stoul(e.text.substr(10, 2), nullptr, 16));
            break;
        }
    }
    return e;
}

// The text goes to stdout and the note to stderr, so that a script can capture the command alone.
// jog and stopText are not used, which means --continue changes nothing here.
int cmdEncode(const Args& a) {
    if (a.positional.empty()) usage("encode needs an ACTION");
    if (a.positional.size() > 2) usage("encode takes ACTION and at most one VALUE");
    std::optional<std::string> value;
    if (a.positional.size() == 2) value = a.positional[1];
    auto e = encodeAction(a.positional[0], value, a.data, a.cont);
    out(e.text);
    if (!e.note.empty()) std::fprintf(stderr, "note: %s\n", e.note.c_str());
    return 0;
}

// Text that does not give eight bytes is bad usage and ends with status 2. A command that can be
// read but breaks a rule is still explained in full, and then gives status 1.
int cmdDecode(const Args& a) {
    if (a.positional.size() != 1) usage("decode needs one HEX text (quote it if it has blanks)");
    auto bytes = ptztool::parseHex(a.positional[0]);
    if (!bytes) usage(bytes.error().text);
    auto e = ptztool::explain(*bytes, digitsOnly(a.positional[0]));
    out(digitsOnly(a.positional[0]));
    for (const auto& l : e.lines) out(l);
    out("meaning: " + e.instruction);
    if (!e.driverAction.empty()) out("driver: sent by the driver for " + e.driverAction);
    if (e.valid) {
        out("valid: yes");
        return 0;
    }
    for (const auto& p : e.problems) out("problem: " + p);
    out("valid: no");
    return 1;
}

// The text comes either from --raw or from an ACTION, and both ways share the sending code at the
// end. All argument checks and the encoding come before HTTP is set up, so a wrong command line
// sends nothing.
int cmdSend(const Args& a) {
    if (a.host.empty()) usage("send needs --host HOST:PORT (the media server's HTTP API)");
    if (a.device.empty()) usage("send needs --device ID (the camera's 20-digit GB28181 device id)");
    if (a.channel.empty()) usage("send needs --channel ID (the 20-digit GB28181 channel id)");
    // The check only warns: the request still goes out with the id as it was given.
    for (auto* id : {&a.device, &a.channel}) {
        bool twentyDigits =
            id->size() == 20 && id->find_first_not_of("0123456789") == std::string::npos;
        if (!twentyDigits)
            std::fprintf(stderr, "warning: '%s' is not a 20-digit GB28181 id\n", id->c_str());
    }

    std::string text;
    std::string what;
    bool jog = false;
    std::string_view stopText = camera::kStopText;
    if (a.haveRaw) {
        if (!a.positional.empty()) usage("send --raw takes no ACTION");
        auto bytes = ptztool::parseHex(a.raw);
        if (!bytes) usage(bytes.error().text);
        // jog keeps its initial false in this branch, so a raw move runs on until something else
        // stops it.
        text = digitsOnly(a.raw);
        auto e = ptztool::explain(*bytes, text);
        if (!e.valid) {
            std::string why;
            for (const auto& p : e.problems) why += (why.empty() ? "" : "; ") + p;
            failed("refusing to send an invalid command: " + why);
        }
        what = e.instruction;
    } else {
        if (a.positional.empty()) usage("send needs an ACTION or --raw HEX");
        if (a.positional.size() > 2) usage("send takes ACTION and at most one VALUE");
        std::optional<std::string> value;
        if (a.positional.size() == 2) value = a.positional[1];
        auto e = encodeAction(a.positional[0], value, a.data, a.cont);
        text = e.text;
        jog = e.jog;
        stopText = e.stopText;
        what = a.positional[0] + (e.note.empty() ? "" : ", " + e.note);
    }

    sdk::api::httpInit();
    camera::RunOptions o = camera::defaultRunOptions();
    // The driver's sender is copied out before o.send is replaced. The wrapper must call this
    // copy, because calling o.send from inside it would call the wrapper itself without end.
    auto send = o.send;
    int n = 0;
    // Prints one line for each request. The first call carries the command and each later one is
    // labelled as the automatic stop, so repeated stop attempts show up as separate lines. The
    // captures are references to locals, so this function must not be used after cmdSend returns.
    o.send = [&](std::string_view host, std::string_view id, std::string_view ch,
                 std::string_view ptz) {
        auto r = send(host, id, ch, ptz);
        std::string label = n++ == 0 ? what : "automatic stop";
        out((r ? "sent " : "FAILED ") + std::string(ptz.empty() ? "(empty ptzcmd)" : ptz) + "  (" +
            label + ")" + (r ? "" : ": " + r.error().text));
        // The result goes back unchanged, so the printing has no influence on what sendWithStop
        // does with it.
        return r;
    };
    o.printLine = [](std::string_view) {};  // the failure is reported below
    if (jog) out("jog: the stop follows in 500 ms");
    camera::PtzTarget target{a.host, a.device, a.channel};
    auto r = camera::sendWithStop(o, target, text, jog, stopText);
    if (!r) failed("the media server did not accept the command: " + r.error().text);
    return 0;
}

}  // namespace

// The command has to be the first argument; an option placed before it is reported as an unknown
// command. The help words are tested before parsing, so help is shown whatever follows them.
int main(int argc, char** argv) {
    if (argc < 2) usage("missing command (encode, decode or send)");
    std::string_view cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    Args a = parseArgs(argc, argv, 2);
    if (a.driverSpeed) driverSpeed = *a.driverSpeed;
    if (cmd == "encode") return cmdEncode(a);
    if (cmd == "decode") return cmdDecode(a);
    if (cmd == "send") return cmdSend(a);
    usage("unknown command '" + std::string(cmd) + "' (encode, decode or send)");
}
