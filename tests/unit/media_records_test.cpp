// Decoding of the media server's device list: the strict rules on time stamps, integers and
// texts, case-insensitive keys, null and absent members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/media.hpp"
#include "services/client/media_client.hpp"

namespace {

using camera::DeviceFormSipServer;
using camera::client::decodeDeviceList;

// Hands JSON texts straight to decodeDeviceList, with no server involved. The table checks whether
// a body is accepted and how many devices it yields; the two single tests check the decoded values
// and the wording of a time stamp error. One bad member fails the whole body, even deep inside a
// channel, while absent members, unknown members and null time stamps do not.
struct DecodeCase {
    std::string name;
    std::string body;
    bool ok;
    std::size_t devices = 0;  // when ok
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// The table's rows run as Bodies/DeviceListDecode.AcceptsOrRejects/<name>, the single tests below
// as DeviceListDecode.<name>, so a test filter has to cover both forms.
class DeviceListDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DeviceListDecode, AcceptsOrRejects) {
    const auto& c = GetParam();
    std::vector<DeviceFormSipServer> list;
    auto r = decodeDeviceList(c.body, list);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("decoded") : r.error().text);
    if (c.ok) {
        EXPECT_EQ(list.size(), c.devices);
    } else {
        EXPECT_FALSE(r.error().text.empty());
    }
}

// Nothing is converted between kinds: 1.5, "1" and true are all refused for an integer, and a bare
// number is refused as an ID. "2022-09-29 10:00:00" fails because it has a blank in place of the T
// and no offset. Records alone takes a value of any kind, here a list and a number.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DeviceListDecode,
    ::testing::Values(
        DecodeCase{"EmptyArray", "[]", true, 0}, DecodeCase{"Null", "null", true, 0},
        DecodeCase{"EmptyBody", "", false}, DecodeCase{"NotJson", "<html>", false},
        DecodeCase{"Object", R"({"ID":"x"})", false}, DecodeCase{"ArrayOfTexts", R"(["a"])", false},
        DecodeCase{"Rfc3339Offset", R"([{"RegisterTime":"2022-09-29T10:00:00+08:00"}])", true, 1},
        DecodeCase{"Rfc3339ZFraction", R"([{"UpdateTime":"2022-09-29T02:00:00.123456Z"}])", true,
                   1},
        DecodeCase{"TimeWithBlank", R"([{"RegisterTime":"2022-09-29 10:00:00"}])", false},
        DecodeCase{"TimeAsNumber", R"([{"LastKeepaliveAt":1664416800}])", false},
        DecodeCase{"TimeNull", R"([{"RegisterTime":null}])", true, 1},
        DecodeCase{"ChannelTimeBad", R"([{"Channels":[{"GpsTime":"yesterday"}]}])", false},
        DecodeCase{"IntegerWhole", R"([{"Channels":[{"Parental":1,"Secrecy":0}]}])", true, 1},
        DecodeCase{"IntegerFraction", R"([{"Channels":[{"Parental":1.5}]}])", false},
        DecodeCase{"IntegerFromText", R"([{"Channels":[{"SafetyWay":"1"}]}])", false},
        DecodeCase{"IntegerFromBool", R"([{"Channels":[{"RegisterWay":true}]}])", false},
        DecodeCase{"TextFromNumber", R"([{"ID":34020000001180000001}])", false},
        DecodeCase{"StatusFromBool", R"([{"Channels":[{"Status":true}]}])", false},
        DecodeCase{"ChannelsNotList", R"([{"Channels":{"DeviceID":"x"}}])", false},
        DecodeCase{"RecordsAnyKind", R"([{"Channels":[{"Records":[1,{"a":"b"}]},{"Records":7}]}])",
                   true, 1},
        DecodeCase{"UnknownMembersIgnored", R"([{"Extra":{"deep":[1,2]},"ID":"a"}])", true, 1}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceListDecode, FillsEveryFieldMatchingKeysWithoutCase) {
    // Some keys are deliberately in another case (id, NAME, channels, deviceid, status). The four
    // integers run from 1 to 4, so two fields swapped in the decoder would show.
    const std::string body = R"([{
        "id":"34020000001180000001","NAME":"nvr","manufacturer":"Hik","Model":"DS",
        "Owner":"o","RegisterTime":"2022-09-29T10:00:00+08:00","UpdateTime":null,
        "Status":"ON","NetAddr":"10.0.0.2:5060",
        "channels":[{"deviceid":"34020000001310000001","ParentID":"p","Name":"cam",
                     "CivilCode":"3402","Address":"gate","Parental":1,"SafetyWay":2,
                     "RegisterWay":3,"Secrecy":4,"status":"OFF","LiveSubSP":"s",
                     "Records":{"n":1},"RecordStartTime":"a","RecordEndTime":"b",
                     "GpsTime":"2022-09-29T02:00:00Z","Longitude":"117.2","Latitude":"31.8"},
                    {"DeviceID":"34020000001310000002"}]}])";
    std::vector<DeviceFormSipServer> list;
    ASSERT_TRUE(decodeDeviceList(body, list));
    ASSERT_EQ(list.size(), 1u);
    const auto& d = list[0];
    EXPECT_EQ(d.ID, "34020000001180000001");
    EXPECT_EQ(d.Name, "nvr");
    EXPECT_EQ(d.Manufacturer, "Hik");
    EXPECT_EQ(d.NetAddr, "10.0.0.2:5060");
    // 10:00 at +08:00 is 02:00 UTC, the instant that GpsTime below gives with a Z.
    EXPECT_EQ(d.RegisterTime, *sdk::parseRfc3339("2022-09-29T10:00:00+08:00"));
    // A null time stamp gives the zero time and no error.
    EXPECT_TRUE(d.UpdateTime.isZero());
    ASSERT_EQ(d.Channels.size(), 2u);
    const auto& c = d.Channels[0];
    EXPECT_EQ(c.DeviceID, "34020000001310000001");
    EXPECT_EQ(c.Status, "OFF");
    EXPECT_EQ(c.Parental, 1);
    EXPECT_EQ(c.SafetyWay, 2);
    EXPECT_EQ(c.RegisterWay, 3);
    EXPECT_EQ(c.Secrecy, 4);
    // JSON has one kind of number, so the 1 in the body is compared as the double 1.0. Records
    // keeps the value as a tree, without a fixed shape.
    EXPECT_EQ(c.Records, sdk::Value(sdk::Value::Object{{"n", sdk::Value(1.0)}}));
    EXPECT_EQ(c.GpsTime, *sdk::parseRfc3339("2022-09-29T02:00:00Z"));
    EXPECT_EQ(c.Latitude, "31.8");
    // Absent members leave the second channel empty.
    EXPECT_EQ(d.Channels[1].Status, "");
    EXPECT_EQ(d.Channels[1].Parental, 0);
    // An absent Records is a null value, which differs from an empty object or list.
    EXPECT_TRUE(d.Channels[1].Records.isNull());
}

TEST(DeviceListDecode, ErrorNamesTheBadTimeStamp) {
    std::vector<DeviceFormSipServer> list;
    // The bad stamp sits in the second device, after a good one, so a valid start does not save
    // the list. The error must quote the offending text, which lets a reader find it in a long
    // body.
    auto r = decodeDeviceList(R"([{"ID":"a"},{"RegisterTime":"2022-09-29 10:00:00"}])", list);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("2022-09-29 10:00:00"), std::string::npos) << r.error().text;
}

}  // namespace
