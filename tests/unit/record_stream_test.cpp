// The streaming decoder against the tree decoder: the same documents through sdk::decodeJson
// (parse into a Value, then decode) and through the device-list decoder and
// sdk::decodeJsonStream must give the same outcome, the same error text and the same records,
// also the partial records a failed decode leaves behind.
#include "sdk/base/record_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/media.hpp"
#include "models/model.hpp"
#include "sdk/base/json_events.hpp"
#include "sdk/base/record.hpp"
#include "services/client/media_client.hpp"
#include "tools/media_server_sim/sim.hpp"

namespace {

using camera::DeviceFormSipServer;

// One document for both suites. The name becomes part of the test name, so googletest needs it to
// be unique within a suite and made of letters, digits and underscores.
struct Doc {
    std::string name;
    std::string body;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Doc.
// Printing the name alone keeps bodies with thousands of brackets out of the test output.
void PrintTo(const Doc& d, std::ostream* os) { *os << d.name; }

// Builds balanced lists around the inner text: nest(2, "1") is "[[1]]", and nest(2) is "[[]]",
// which is two levels deep.
std::string nest(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// "[item,item,...]" of n items.
std::string listOf(std::string_view item, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s.append(i ? "," : "").append(item);
    return s + "]";
}

// Depth of the Records value inside [ { "Channels": [ { "Records": ... } ] } ] is 4 + levels.
std::string deepRecords(std::size_t levels) {
    // The four levels outside are the device list, the device, its channel list and the channel.
    // So deepRecords(9996) reaches 4 + 9996 = 10000, the deepest nesting accepted, and 9997 goes
    // one beyond it.
    return R"([{"ID":"d","Channels":[{"DeviceID":"c","Records":)" + nest(levels) + "}]}]";
}

// Turns a record into JSON text, so that two records can be compared without an equality operator
// and a mismatch can be read in the output. If encoding fails, the error text in angle brackets
// stands in for it, and two values failing in the same way compare as equal.
template <class T>
std::string image(const T& x) {
    auto text = sdk::encodeJson(x);
    return text ? *text : "<" + text.error().text + ">";
}

// Runs both decoders from the same starting value and compares everything they leave.
template <class T>
void expectSame(const std::string& body, const T& start,
                sdk::Result<void> (*streaming)(std::string_view, T&)) {
    // Two copies of the same start: any difference at the end comes from the decoders, and the
    // caller's value stays as it was for another run.
    T tree = start, stream = start;
    auto a = sdk::decodeJson(body, tree);
    auto b = streaming(body, stream);
    // A fatal failure leaves this function only; the test that called it carries on with its next
    // start value. The message reads error() just for the side that failed.
    ASSERT_EQ(a.has_value(), b.has_value()) << (a ? "tree decoded" : a.error().text) << " / "
                                            << (b ? "stream decoded" : b.error().text);
    // Both outcomes are known to agree here, so a failed tree decode means that b holds an error
    // too.
    if (!a) {
        EXPECT_EQ(a.error().text, b.error().text);
    }
    // Compared after failures as well: what a faulty document leaves behind is part of the
    // behaviour both decoders have to share.
    EXPECT_EQ(image(tree), image(stream));
}

// Element by element (sdk::decodeJsonEach) against the tree decoder's std::vector<E>: the
// same outcome and error text, the same list; after a fault, the elements before it.
template <class E>
void expectSameByElement(const std::string& body) {
    std::vector<E> tree, taken;
    auto a = sdk::decodeJson(body, tree);
    auto b = sdk::decodeJsonEach<E>(body, [&](E&& e) { taken.push_back(std::move(e)); });
    ASSERT_EQ(a.has_value(), b.has_value()) << (a ? "tree decoded" : a.error().text) << " / "
                                            << (b ? "by element decoded" : b.error().text);
    if (a) {
        EXPECT_EQ(image(tree), image(taken));
        return;
    }
    EXPECT_EQ(a.error().text, b.error().text);
    if (sdk::json::check(body)) {
        // A list keeps its failing element (and those after it) in the tree; nothing else does.
        ASSERT_TRUE(taken.size() < tree.size() || (tree.empty() && taken.empty()))
            << taken.size() << " taken of " << tree.size();
        tree.resize(taken.size());
        EXPECT_EQ(image(tree), image(taken));
    }
}

// Gives the device-list decoder the exact function type expectSame takes, so that its address can
// be passed there.
sdk::Result<void> streamList(std::string_view body, std::vector<DeviceFormSipServer>& list) {
    return camera::client::decodeDeviceList(body, list);
}

// Holds no state of its own. It ties the document list to the two tests below, and each document
// runs through both of them.
class DeviceListStream : public ::testing::TestWithParam<Doc> {};

TEST_P(DeviceListStream, MatchesTheTreeDecoder) {
    // A list that is already filled shows whether a decoder replaced, kept or cleared it.
    std::vector<DeviceFormSipServer> start(1);
    // Texts that the documents do not use, one in the device and one in a channel, so leftovers of
    // the old list can be told from decoded data at either depth.
    start[0].ID = "before";
    start[0].Channels.resize(1);
    start[0].Channels[0].DeviceID = "before-channel";
    {
        // The trace ends with its block, so a failure names the start value it belongs to and not
        // the other one as well.
        SCOPED_TRACE("filled list");
        expectSame(GetParam().body, start, &streamList);
    }
    {
        // The usual case of a fresh target. A fault that shows here as well as with the filled
        // list has nothing to do with old contents.
        SCOPED_TRACE("empty list");
        expectSame(GetParam().body, std::vector<DeviceFormSipServer>{}, &streamList);
    }
}

// What the state check reads of a device: the visits keep only this and leave the rest empty.
DeviceFormSipServer stateFields(const DeviceFormSipServer& d) {
    DeviceFormSipServer s;
    s.ID = d.ID;
    for (const auto& ch : d.Channels) {
        auto& c = s.Channels.emplace_back();
        c.DeviceID = ch.DeviceID;
        c.Status = ch.Status;
    }
    return s;
}

// Device by device: the devices visited are the tree decoder's list (what the state check
// reads of it), whenever the body is JSON; the outcome and error text are the tree's.
TEST_P(DeviceListStream, VisitsTheTreeDecodersList) {
    const auto& body = GetParam().body;
    std::vector<DeviceFormSipServer> tree, visited;
    auto a = sdk::decodeJson(body, tree);
    auto b = camera::client::forEachDevice(
        body, [&](const DeviceFormSipServer& d) { visited.push_back(d); });
    ASSERT_EQ(a.has_value(), b.has_value()) << (a ? "tree decoded" : a.error().text);
    if (!a) {
        EXPECT_EQ(a.error().text, b.error().text);
    }
    if (sdk::json::check(body)) {
        std::vector<DeviceFormSipServer> expected;
        for (const auto& d : tree) expected.push_back(stateFields(d));
        EXPECT_EQ(image(expected), image(visited));
    }
}

// After a failed decoding: the devices before the first that does not decode on its own, as
// the tree of the whole body shows them; nothing for a body that is not a JSON list.
TEST_P(DeviceListStream, VisitsTheDevicesBeforeTheFault) {
    const auto& body = GetParam().body;
    std::vector<DeviceFormSipServer> expected, visited;
    if (auto v = sdk::json::parse(body); v && v->isArray()) {
        for (const auto& element : v->asArray()) {
            DeviceFormSipServer dev;
            if (!sdk::decode(element, dev)) break;
            expected.push_back(stateFields(dev));
        }
    }
    camera::client::forEachDeviceBeforeFault(
        body, [&](const DeviceFormSipServer& d) { visited.push_back(d); });
    EXPECT_EQ(image(expected), image(visited));
}

TEST_P(DeviceListStream, ElementByElementMatchesTheTreeDecoder) {
    expectSameByElement<DeviceFormSipServer>(GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, DeviceListStream,
    ::testing::Values(
        // The document as a whole.
        Doc{"EmptyArray", "[]"}, Doc{"Null", "null"}, Doc{"EmptyBody", ""},
        Doc{"WhiteSpaceOnly", " \n"}, Doc{"NotJson", "<html>"}, Doc{"Object", R"({"ID":"x"})"},
        Doc{"Text", R"("x")"}, Doc{"Number", "1"}, Doc{"Bool", "true"},
        Doc{"ArrayOfTexts", R"(["a"])"}, Doc{"ArrayOfArrays", "[[],[1]]"},
        Doc{"NullDevice", R"([null,{"ID":"a"}])"}, Doc{"TrailingSpace", "[] \r\n\t"},
        Doc{"TrailingValue", "[] []"}, Doc{"TrailingText", R"([{"ID":"a"}] x)"},
        Doc{"Truncated", R"([{"ID":"a"},{"ID":)"}, Doc{"UnclosedArray", R"([{"ID":"a"})"},
        Doc{"TrailingComma", R"([{"ID":"a"},])"},
        Doc{"DecodeFaultThenSyntaxError", R"([{"ID":1},x])"},
        Doc{"Generated", mediasim::generateList(40, 3)},
        // Keys: case, duplicates (the tree keeps the last of equal keys and applies different
        // spellings of one field in byte order of the keys).
        Doc{"KeysWithoutCase",
            R"([{"id":"a","NAME":"n","channels":[{"deviceid":"c","STATUS":"ON"}]}])"},
        Doc{"DuplicateKeyLastWins", R"([{"ID":"a","ID":"b"}])"},
        Doc{"DuplicateKeyLaterFixesError", R"([{"ID":1,"ID":"b"}])"},
        Doc{"DuplicateKeyLaterBreaks", R"([{"ID":"b","ID":1}])"},
        Doc{"DuplicateKeyNullLast", R"([{"ID":"b","ID":null}])"},
        Doc{"SpellingsInByteOrder", R"([{"id":"a","ID":"b"}])"},
        Doc{"SpellingsNullDoesNotClearText", R"([{"ID":"b","id":null}])"},
        Doc{"ThreeSpellings", R"([{"status":"OFF","Status":"ON","STATUS":null,"Status":"X"}])"},
        Doc{"ChannelsThenNull", R"([{"Channels":[{"DeviceID":"1"}],"channels":null}])"},
        Doc{"NullThenChannels", R"([{"channels":null,"Channels":[{"DeviceID":"1"}]}])"},
        Doc{"ChannelsTwiceByteOrder",
            R"([{"channels":[{"DeviceID":"2"}],"Channels":[{"DeviceID":"1"},{"DeviceID":"3"}]}])"},
        Doc{"ChannelsSameKeyTwice", R"([{"Channels":[{"Parental":1.5}],"Channels":[]}])"},
        Doc{"RecordsTwice", R"([{"Channels":[{"Records":1,"records":null,"RECORDS":[2]}]}])"},
        Doc{"RecordsDuplicateInside", R"([{"Channels":[{"Records":{"a":1,"a":{"b":2},"A":3}}]}])"},
        Doc{"SpellingFaultSortsFirst", R"([{"name":"ok","NAME":2}])"},
        Doc{"SpellingFaultSortsLast", R"([{"NAME":"ok","name":2}])"},
        // Which error: the first member in byte order of keys, the first device in the list.
        Doc{"FirstErrorByKeyOrder", R"([{"Status":1,"Name":2,"Owner":3}])"},
        Doc{"ChannelsSortBeforeName", R"([{"Name":2,"Channels":[{"Parental":1.5}]}])"},
        Doc{"FirstDeviceWins", R"([{"ID":"a"},{"Name":1},{"ID":2}])"},
        Doc{"FirstErrorNotByDeclarationOrder", R"([{"Owner":3,"NetAddr":1,"Status":2}])"},
        Doc{"ChannelErrorOrder",
            R"([{"Channels":[{"Status":true,"Parental":"x","Address":null,"Longitude":1}]}])"},
        // What a failed decode leaves: members before the fault in key order, empty devices and
        // channels after it.
        Doc{"PartialDevices",
            R"([{"ID":"a"},{"ID":"b","RegisterTime":"bad","Status":"ON","Channels":[{"DeviceID":"c"}]},{"ID":"z"},null,{"Name":"n"}])"},
        Doc{"PartialChannels",
            R"([{"Channels":[{"DeviceID":"a"},{"Parental":"x","Name":"n","Address":"q","Status":"ON"},{"DeviceID":"c"}],"ID":"d","Status":"ON"},{"ID":"e"}])"},
        Doc{"PartialRepeatedField",
            R"([{"Channels":[{"DeviceID":"1"}],"channels":[{"Parental":true,"Address":"a"}],"ID":"x","Status":"ON"}])"},
        Doc{"PartialSpellingsAfterFault", R"([{"Status":"A","status":"B","Name":5,"ID":"i"}])"},
        Doc{"PartialElementAfterFaultIsEmpty",
            R"([{"Channels":[{"Secrecy":0.5},{"DeviceID":"x"}]}])"},
        // Unknown members are read, never decoded.
        Doc{"UnknownNested",
            R"([{"Extra":{"a":[1,{"b":null}],"c":{"d":[]}},"ID":"a","More":[[[]]],"x":"y","n":1e9}])"},
        Doc{"UnknownAnyKind",
            R"([{"u1":null,"u2":true,"u3":1.5,"u4":"s","u5":[],"u6":{},"Channels":[{"zz":{"Parental":"x"}}]}])"},
        // Members the state check does not read, of every shape: only checked, never kept.
        Doc{"UnusedOfEveryShape",
            R"([{"Name":")" + std::string(100000, 'n') +
                R"(","Owner":null,"NetAddr":"a","ID":"d",)"
                R"("Channels":[{"Records":)" +
                nest(5000, R"({"a":[1,"x",{"b":null}]})") + R"(,"Address":")" +
                std::string(100000, 'a') +
                R"(","DeviceID":"c","Status":"ON",)"
                R"("Parental":3,"GpsTime":"2022-09-29T02:00:00Z","Name":"x","name":"y"},)"
                R"({"Records":)" +
                listOf("[]", 10000) + R"(,"Extra":)" + listOf("0", 10000) +
                R"(,"DeviceID":"e","Status":"OFF"}]}])"},
        Doc{"UnusedWrongKindFails",
            R"([{"ID":"d","Channels":[{"DeviceID":"c","Status":"ON","Model":[[[]]]}]}])"},
        Doc{"UnusedFaultBeforeUsedInKeyOrder",
            R"([{"ID":"a"},{"Channels":[{"DeviceID":"c"}],"ID":"b","Address":7}])"},
        Doc{"UnusedFaultAfterUsedInKeyOrder",
            R"([{"ID":"a"},{"ID":"b","Status":"ON","RegisterTime":"x","Channels":[{"DeviceID":"c"}]}])"},
        Doc{"UnusedTimeBad", R"([{"ID":"a","Channels":[{"DeviceID":"c","GpsTime":"soon"}]}])"},
        // Nesting: 10000 levels are accepted, 10001 are not, wherever they are.
        Doc{"DeepRecordsAtLimit", deepRecords(9996)},
        Doc{"DeepRecordsBeyondLimit", deepRecords(9997)},
        Doc{"DeepUnknownBeyondLimit", R"([{"ID":"d","x":)" + nest(9999) + "}]"},
        Doc{"DeepUnknownAtLimit", R"([{"ID":"d","x":)" + nest(9998) + "}]"},
        Doc{"DeepWrongKindBeyondLimit", R"([{"Name":)" + nest(9999) + "}]"},
        Doc{"DeepWrongKindAtLimit", R"([{"Name":)" + nest(9998) + "}]"},
        Doc{"DeepTopLevel", nest(10001)}, Doc{"DeepTopLevelAtLimit", nest(10000)},
        Doc{"DeepAfterFault", R"([{"ID":1},)" + nest(10000) + "]"},
        // Bad UTF-8 and escapes.
        Doc{"BadUtf8InValue", "[{\"ID\":\"\xff\"}]"}, Doc{"BadUtf8InKey", "[{\"\xc3\":\"a\"}]"},
        Doc{"BadUtf8InUnknown", "[{\"x\":[\"\xed\xa0\x80\"]}]"},
        Doc{"BadUtf8InRecords", "[{\"Channels\":[{\"Records\":{\"k\":\"\xc0\xaf\"}}]}]"},
        Doc{"EscapesAndUnicode",
            R"([{"ID":"\u0041\n\"\\\/","Name":"设备\ud83d\ude00","\u0049D":"k"}])"},
        Doc{"LoneSurrogateEscape", R"([{"ID":"\ud800"}])"},
        // Numbers for integer fields: whole numbers in range, in any notation.
        Doc{"IntegerNotations",
            R"([{"Channels":[{"Parental":1.0,"SafetyWay":1e2,"RegisterWay":-0,"Secrecy":0.1e1},{"Parental":-0.0,"Secrecy":2147483647}]}])"},
        Doc{"IntegerFraction", R"([{"Channels":[{"Parental":1.5}]}])"},
        Doc{"IntegerTooBig", R"([{"Channels":[{"Secrecy":2147483648}]}])"},
        Doc{"IntegerTooSmall", R"([{"Channels":[{"Secrecy":-2147483649}]}])"},
        Doc{"IntegerSmallest", R"([{"Channels":[{"Secrecy":-2147483648}]}])"},
        Doc{"IntegerUint64", R"([{"Channels":[{"Secrecy":18446744073709551615}]}])"},
        Doc{"IntegerBeyondUint64", R"([{"Channels":[{"Secrecy":18446744073709551616}]}])"},
        Doc{"NumberOverflow", R"([{"Channels":[{"Secrecy":1e400}]}])"},
        Doc{"IntegerSmallExponent", R"([{"Channels":[{"Secrecy":1e-400}]}])"},
        Doc{"IntegerFromText", R"([{"Channels":[{"SafetyWay":"1"}]}])"},
        Doc{"IntegerFromBool", R"([{"Channels":[{"RegisterWay":true}]}])"},
        Doc{"IntegerFromArray", R"([{"Channels":[{"RegisterWay":[1]}]}])"},
        Doc{"IntegerFromObject", R"([{"Channels":[{"RegisterWay":{}}]}])"},
        // Texts only from strings; times only from RFC 3339 strings; null leaves a field empty.
        Doc{"TextFromNumber", R"([{"ID":34020000001180000001}])"},
        Doc{"TextFromBool", R"([{"Channels":[{"Status":true}]}])"},
        Doc{"TextFromArray", R"([{"Channels":[{"Status":["ON"]}]}])"},
        Doc{"TextFromObject", R"([{"Owner":{"a":"b"}}])"},
        Doc{"Times",
            R"([{"RegisterTime":"2022-09-29T10:00:00+08:00","UpdateTime":"2022-09-29T02:00:00.123456Z","LastKeepaliveAt":"1500-01-01T00:00:00Z","Channels":[{"GpsTime":"2022-09-29T02:00:00Z"}]}])"},
        Doc{"TimeWithBlank", R"([{"RegisterTime":"2022-09-29 10:00:00"}])"},
        Doc{"TimeAsNumber", R"([{"LastKeepaliveAt":1664416800}])"},
        Doc{"TimeAsObject", R"([{"Channels":[{"GpsTime":{}}]}])"},
        Doc{"TimeAsArray", R"([{"UpdateTime":["2022-09-29T02:00:00Z"]}])"},
        Doc{"Nulls",
            R"([{"ID":null,"Channels":null,"RegisterTime":null,"Status":null},{"Channels":[null,{"Records":null,"Parental":null,"GpsTime":null}]}])"},
        Doc{"ChannelsNotList", R"([{"Channels":{"DeviceID":"x"}}])"},
        Doc{"ChannelsText", R"([{"Channels":"x"}])"},
        Doc{"ChannelNotObject", R"([{"Channels":[{"DeviceID":"a"},7]}])"},
        Doc{"RecordsAnyKind",
            R"([{"Channels":[{"Records":[1,{"a":"b"}]},{"Records":7},{"Records":"t"},{"Records":false},{"Records":{}}]}])"}),
    [](const auto& info) { return info.param.name; });

// The generic parts the device list does not use: optional fields, lists of texts and of lists,
// floats, small integers, a record at the top whose earlier contents decoding merges into.
struct Probe {
    // Can be empty, so null and absence can be told apart once the start value is filled: null may
    // reset the field, while an absent key leaves it alone.
    std::optional<int> Count;
    std::vector<std::string> Tags;
    // Lists within a list: a fault in an inner list, as in [[1],[2,{}],[3]], shows what is kept of
    // the inner and the outer one.
    std::vector<std::vector<int>> Grid;
    // The starting values of the four plain fields from here on are not what zero-initialisation
    // would give, so a decoder that resets a field the document does not name is noticed.
    bool Flag = true;
    double Ratio = 0.5;
    float Scale = 2;
    // Holds 0 to 255. The documents try 255, which fits, and 256 and -1, which lie just outside on
    // either side.
    std::uint8_t Small = 7;
    // Accepts a value of any kind, so decoding it exercises building a generic value from the
    // stream, nested lists and objects included.
    sdk::Value Any;
    std::optional<std::string> Note;
    // An optional around a list has three states: no list, an empty list and a filled one. The
    // 64-bit elements also make rounding through a double visible.
    std::optional<std::vector<std::int64_t>> Maybe;
    std::vector<sdk::Value> Items;

    // The table that links JSON keys to fields. A field added to Probe takes part in the
    // comparison only once it has an entry here.
    static constexpr auto members() {
        return std::tuple{sdk::member("count", &Probe::Count), sdk::member("tags", &Probe::Tags),
                          sdk::member("grid", &Probe::Grid),   sdk::member("flag", &Probe::Flag),
                          sdk::member("ratio", &Probe::Ratio), sdk::member("scale", &Probe::Scale),
                          sdk::member("small", &Probe::Small), sdk::member("any", &Probe::Any),
                          sdk::member("note", &Probe::Note),   sdk::member("maybe", &Probe::Maybe),
                          sdk::member("items", &Probe::Items)};
    }
};

// Uses the same Doc type as the device-list suite but has its own documents, as its records have
// other keys.
class ProbeStream : public ::testing::TestWithParam<Doc> {};

TEST_P(ProbeStream, MatchesTheTreeDecoder) {
    // The fields that can be empty are filled first, so it shows whether a decoder clears,
    // replaces or keeps them. The remaining ones already have telling defaults.
    Probe start;
    start.Count = 3;
    start.Tags = {"t"};
    start.Grid = {{1}};
    start.Note = "n";
    start.Maybe = std::vector<std::int64_t>{5};
    // Null is a legal content of this field, so the start has to be some other value for a reset
    // to be visible.
    start.Any = sdk::Value("kept");
    // The explicit template argument picks the one instance whose address has the type expectSame
    // asks for.
    expectSame(GetParam().body, start, &sdk::decodeJsonStream<Probe>);
    // The same document on a default record, where the optionals hold nothing and the lists are
    // empty, so decoding has to create their contents instead of merging into them.
    expectSame(GetParam().body, Probe{}, &sdk::decodeJsonStream<Probe>);
}

// Each document as an element of a list, beside others: a scalar, a record, and itself.
TEST_P(ProbeStream, InAListElementByElementMatchesTheTreeDecoder) {
    const auto& body = GetParam().body;
    expectSameByElement<Probe>("[" + body + "]");
    expectSameByElement<Probe>(R"([null,{"count":1},)" + body + "," + body + "]");
}

// Spellings follow byte order here too: in RepeatedOptional, "COUNT" (null) comes first, then
// "Count" (2), then "count" (1), so Count ends as 1. ExactIntegers relies on the limit of a
// double, which holds each whole number only up to 2^53 = 9007199254740992. The literal
// 9007199254740993 is one above it, so as a double it rounds to 9007199254740992, whereas an
// integer field has to keep a literal such as 1700000000123456789 digit for digit.
INSTANTIATE_TEST_SUITE_P(
    Documents, ProbeStream,
    ::testing::Values(
        Doc{"Empty", "{}"}, Doc{"Null", "null"}, Doc{"Array", "[]"}, Doc{"Text", R"("x")"},
        Doc{"NotJson", "{"},
        Doc{"Everything",
            R"({"count":1,"tags":["a","b"],"grid":[[1,2],[],null],"flag":false,"ratio":1e-3,"scale":3.5,"small":255,"any":{"k":[1]},"note":"x","maybe":[9007199254740992],"items":[1,"a",[],{}]})"},
        Doc{"NullsReset",
            R"({"count":null,"tags":null,"grid":null,"any":null,"note":null,"maybe":null})"},
        Doc{"SmallOutOfRange", R"({"small":256})"}, Doc{"SmallNegative", R"({"small":-1})"},
        Doc{"FlagFromNumber", R"({"flag":1})"}, Doc{"RatioFromText", R"({"ratio":"1"})"},
        Doc{"TagOfWrongKind", R"({"tags":["a",1,"c"]})"},
        Doc{"GridInnerWrongKind", R"({"grid":[[1],[2,{}],[3]]})"},
        Doc{"GridNotList", R"({"grid":{"a":1}})"},
        Doc{"OptionalWrongKind", R"({"count":"1","note":[]})"},
        Doc{"OptionalListWrongElement", R"({"maybe":[1,2.5]})"},
        Doc{"OptionalListNotList", R"({"maybe":{}})"},
        Doc{"RepeatedOptional", R"({"count":1,"COUNT":null,"Count":2})"},
        Doc{"RepeatedOptionalFault", R"({"count":1,"COUNT":"x","tags":["z"],"zz":1})"},
        Doc{"RepeatedListFault", R"({"TAGS":["a"],"tags":[1],"note":"after"})"},
        Doc{"RepeatedOptionalListFault", R"({"MAYBE":[1],"maybe":[2,"x",3],"tags":["after"]})"},
        Doc{"FaultKeepsEarlierKeys", R"({"tags":["a"],"note":"b","count":"bad","any":1})"},
        // Integer literals: exact in integer fields, doubles where no type is declared.
        Doc{"ExactIntegers",
            R"({"maybe":[9223372036854775807,-9223372036854775808,1700000000123456789],"count":-2147483648,"any":[18446744073709551615,{"a":-1}],"items":[9007199254740993,-1,{"b":2}],"ratio":9007199254740993})"},
        Doc{"IntegerBeyondInt64", R"({"maybe":[1,9223372036854775808]})"},
        Doc{"IntegerBeyondUint64", R"({"maybe":[18446744073709551616]})"}),
    [](const auto& info) { return info.param.name; });

// The platform's configuration document, decoded model by model: records inside records,
// maps of values, and where a fault is found in them.
class ModelsByElement : public ::testing::TestWithParam<Doc> {};

TEST_P(ModelsByElement, MatchesTheTreeDecoder) {
    expectSameByElement<camera::Model>(GetParam().body);
}

const std::string kModel =
    R"({"id":"m","name":"球机","device":{"tags":[{"id":"state","name":"在线状态","fixed":2}],)"
    R"("commands":[{"id":"up","ops":[{"action":"cameraUp","param":"speed","value":5}],)"
    R"("params":{"speed":9007199254740993,"x":{"y":[1,-2]}}}],"settings":{"host":"h",)"
    R"("sipHost":"s:8081","interval":0.5}},"devices":[{"id":"c1","uid":"U","device":{"tags":)"
    R"([{"id":"state","range":[0,1]}],"settings":{"sipId":"34020000001320000001",)"
    R"("sipChannel":"34020000001310000001"}},"custom":{"deviceState":"1"}},{"id":"c2"}]})";

INSTANTIATE_TEST_SUITE_P(
    Documents, ModelsByElement,
    ::testing::Values(
        Doc{"Models", "[" + kModel + "," + kModel + R"(,{"id":"empty"},{"devices":null}])"},
        Doc{"Null", "null"}, Doc{"Object", "{" + kModel.substr(1)},
        Doc{"KeysWithoutCase",
            R"([{"ID":"m","Device":{"Settings":{"Host":"h"}},"DEVICES":[{"Custom":{"DeviceState":null}}]}])"},
        Doc{"RecordFromTwoSpellings",
            R"([{"device":{"tags":[{"id":"a"}]},"Device":{"settings":{"host":"h"}}}])"},
        Doc{"FaultInADevice",
            "[" + kModel + R"(,{"devices":[{"id":"a"},{"device":{"settings":{"sipId":7}}}]}])"},
        Doc{"FaultInParams", R"([{"device":{"commands":[{"params":[]}]}}])"},
        Doc{"FaultThenNotJson", "[" + kModel + R"(,{"id":1},{])"},
        Doc{"ScalarModel", "[" + kModel + ",7]"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
