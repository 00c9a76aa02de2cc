// The schema document, evaluated by a real JavaScript engine (node): its form, every property
// with its title, description, choices and required list in document order, the 15 actions,
// and the answers of the timeout validation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/driver/camera_driver.hpp"
#include "support/fake_app.hpp"

namespace {

// Walks the evaluated document and prints one line per property, then the validation answers.
constexpr const char* kScript = R"js(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const doc = eval(text);
const out = [];
out.push('keys ' + Object.keys(doc).join(','));
out.push('title ' + doc.title);
out.push('key ' + doc.key);
function list(v) { return v === undefined ? '-' : v.join(','); }
function walk(section, node, path) {
  for (const [name, p] of Object.entries(node.properties || {})) {
    const at = path ? path + '.' + name : name;
    out.push([section, at, p.type, p.title, p.description === undefined ? '-' : p.description,
              list(p.enum), list(p.enum_title), list(p.required),
              p.items ? p.items.type : '-'].join('|'));
    if (p.properties) walk(section, p, at);
    if (p.items && p.items.properties) walk(section, p.items, at + '[]');
  }
}
for (const section of ['model', 'device']) walk(section, doc[section], '');
const network = doc.model.properties.settings.properties.network;
out.push('form ' + network.form.length + ' ' + network.form[0].key + ' ' +
         typeof network.form[0].validate);
const validate = network.form[0].validate;
const cases = [
  [10, {settings: {interval: 5}}],
  [5, {settings: {interval: 5}}],
  [3, {settings: {interval: 5}}],
  [5.5, {settings: {interval: 5}}],
  [10, undefined],
  [10, null],
  [10, {}],
  [0, {settings: {}}],
];
for (const [value, form] of cases)
  out.push('validate ' + value + ' ' + JSON.stringify(form) + ' => ' +
           JSON.stringify(validate(value, form)));
process.stdout.write(out.join('\n') + '\n');
)js";

// Asks the shell's command -v for each name in turn and returns the first path it prints. An empty
// result means neither name was found; the tests that need node turn that into a failed assertion,
// not a skip.
std::string findNode() {
    for (const char* name : {"node", "nodejs"}) {
        std::string cmd = std::string("command -v ") + name + " 2>/dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512] = {};
            // When the command finds nothing it prints nothing, fgets returns null and path stays
            // empty, so the loop goes on to the next name.
            std::string path = fgets(buf, sizeof buf, p) ? buf : "";
            pclose(p);
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            if (!path.empty()) return path;
        }
    }
    return "";
}

// The process id keeps test processes running side by side from overwriting each other's files.
// Within one process the same suffix gives the same path, so two files needed at once must differ
// in suffix. Deleting the file is left to the caller.
std::string tempFile(const std::string& suffix, const std::string& content) {
    std::string path = ::testing::TempDir() + "schema_test_" + std::to_string(getpid()) + suffix;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed on to another process.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

struct NodeRun {
    // The exit code of the command, or -1 when it could not be started or did not exit normally.
    int status;
    // Standard output and standard error together, without line ends.
    std::vector<std::string> lines;
};

// Writes the script and the schema text to two files, runs node on them and collects what it
// prints. The script finds the schema's path in process.argv[2], because node puts itself at 0 and
// the script at 1.
NodeRun runNode(const std::string& node, const std::string& schemaText) {
    auto script = tempFile(".js", kScript);
    auto doc = tempFile(".txt", schemaText);
    // The single quotes keep a path with blanks in one piece. With 2>&1 the text of a JavaScript
    // exception lands in the collected lines, where evaluated() can show it.
    std::string cmd = "'" + node + "' '" + script + "' '" + doc + "' 2>&1";
    NodeRun run{-1, {}};
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::string all;
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
        // Called only after reading to the end of the output: closing the pipe earlier could break
        // a child that is still writing. It also waits for the child, so the files can be removed
        // below.
        int st = pclose(p);
        run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::istringstream in(all);
        // getline adds no empty entry for the newline that ends the script's output. This matters
        // because the tests compare the whole vector.
        for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    }
    std::remove(script.c_str());
    std::remove(doc.c_str());
    return run;
}

// Joined with commas as the script's list() prints an array, so the order counts as well as the
// names. This and the titles must stay defined above kProperties, which is built from them when
// the program starts.
const std::string kActions =
    "cameraUp,cameraDown,cameraLeft,cameraRight,cameraLeftUp,cameraLeftDown,cameraRightUp,"
    "cameraRightDown,cameraZoomIn,cameraZoomOut,cameraPreset,setCameraPreset,delCameraPreset,"
    "cameraStop,cameraSpeed";
// Pairs with kActions by position: the first title belongs to cameraUp, the fifteenth to
// cameraSpeed. An action added to one string needs its title at the same place in the other.
const std::string kActionTitles =
    "云台控制-上,云台控制-下,云台控制-左,云台控制-右,云台控制-左上,云台控制-左下,"
    "云台控制-右上,云台控制-右下,云台控制-放大,云台控制-缩小,转到预制点,设置预制点,"
    "删除预制点,停止,设置摄像头速度";

// section|path|type|title|description|enum|enum_title|required|items type
const std::vector<std::string> kProperties = {
    "model|settings|object|模型配置|-|-|-|-|-",
    "model|settings.host|string|媒体服务器地址|不填时默认为本机|-|-|-|-",
    "model|settings.sipHost|string|信令服务器地址|不填时默认为本机|-|-|-|-",
    "model|settings.interval|number|在线状态采集周期(分钟)|不填时默认5分钟|-|-|-|-",
    "model|settings.network|object|通讯监控参数|-|-|-|-|-",
    "model|settings.network.timeout|number|通讯超时时间(s)|"
    "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍|-|-|-|-",
    "model|tags|array|数据点|-|-|-|-|object",
    "model|tags[].name|string|名称|-|-|-|-|-",
    "model|tags[].id|string|标识|-|-|-|-|-",
    "model|commands|array|命令|-|-|-|-|object",
    "model|commands[].name|string|名称|-|-|-|-|-",
    "model|commands[].form|array|表单项|-|-|-|-|object",
    "model|commands[].form[].name|string|参数名|-|-|-|-|-",
    "model|commands[].form[].type|string|数据类型|-|string,number,boolean|字符串,数字,布尔型|-|-",
    "model|commands[].form[].format|string|表单类型|-|,date,datetime,email|"
    "默认,日期选择器,时间选择器,电子邮件输入框|-|-",
    "model|commands[].form[].enum|array|选择项值|-|-|-|-|string",
    "model|commands[].form[].enum_title|array|选择项文字|-|-|-|-|string",
    "model|commands[].form[].required|boolean|是否必填|-|-|-|-|-",
    "model|commands[].form[].default|string|默认值|-|-|-|-|-",
    "model|commands[].form[].mod|number|缩放比例|-|-|-|-|-",
    "model|commands[].form[].tagValue|object|数值定义|-|-|-|-|-",
    "model|commands[].form[].tagValue.minValue|number|最小值|-|-|-|-|-",
    "model|commands[].form[].tagValue.maxValue|number|最大值|-|-|-|-|-",
    "model|commands[].form[].tagValue.minRaw|number|原始最小值|-|-|-|-|-",
    "model|commands[].form[].tagValue.maxRaw|number|原始最大值|-|-|-|-|-",
    "model|commands[].ops|array|指令|-|-|-|-|object",
    "model|commands[].ops[].action|string|云台控制动作|-|" + kActions + "|" + kActionTitles +
        "|-|-",
    "model|commands[].ops[].param|string|绑定表单项|填写表单项的名称|-|-|-|-",
    "model|commands[].ops[].continue|boolean|持续动作|不填写时,默认为点动|-|-|-|-",
    "model|commands[].ops[].speed|number|云台速度(1-10)|不填写时,默认为3|-|-|-|-",
    "model|commands[].ops[].value|number|预制点编号|转到预制点时填写该项|-|-|-|-",
    "device|settings|object|设备配置|-|-|-|sipId,sipChannel|-",
    "device|settings.sipId|string|SIP用户认证ID|-|-|-|-|-",
    "device|settings.sipChannel|string|视频通道编码ID|-|-|-|-|-",
};

// What the evaluated document must print: the properties given, then the validation answers.
std::vector<std::string> wantedLines(const std::vector<std::string>& properties) {
    std::vector<std::string> want = {"keys title,key,model,device", "title GB28181视频",
                                     "key sovrane"};
    want.insert(want.end(), properties.begin(), properties.end());
    // One form entry, whose key is timeout and whose validate is a function. The function only
    // survives because the document is evaluated as JavaScript; JSON could not carry it.
    want.push_back("form 1 timeout function");
    // A null answer accepts the value. With an interval of 5, 5 is refused and 5.5 accepted, so
    // the timeout must be strictly greater. Without a form, settings or interval there is nothing
    // to compare with, and even 0 passes. The order follows the script's cases array.
    for (const char* v : {
             "validate 10 {\"settings\":{\"interval\":5}} => null",
             "validate 5 {\"settings\":{\"interval\":5}} => \"需大于采集周期\"",
             "validate 3 {\"settings\":{\"interval\":5}} => \"需大于采集周期\"",
             "validate 5.5 {\"settings\":{\"interval\":5}} => null",
             "validate 10 undefined => null",
             "validate 10 null => null",
             "validate 10 {} => null",
             "validate 0 {\"settings\":{}} => null",
         })
        want.push_back(v);
    return want;
}

std::vector<std::string> evaluated(const std::string& node, const std::string& text) {
    NodeRun run = runNode(node, text);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. The lambda after <<
    // runs only on failure and then shows all that node printed, including an error's stack.
    EXPECT_EQ(run.status, 0) << [&] {
        std::string all;
        for (const auto& l : run.lines) all += l + "\n";
        return all;
    }();
    return run.lines;
}

TEST(Schema, EvaluatesInJavaScriptToTheDocument) {
    std::string node = findNode();
    ASSERT_FALSE(node.empty()) << "node (Debian package nodejs, see scripts/deps) is required";

    gbtest::FakeApp app;
    camera::CameraDriver driver;
    auto text = driver.Schema(app);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(evaluated(node, *text), wantedLines(kProperties));
}

// With ptz.extended on: the 16 controls after the 15 actions, the value's wider description and
// the second field's two items; everything else as it was.
TEST(Schema, ExtendedControlsAddTheirChoicesAndItems) {
    std::string node = findNode();
    ASSERT_FALSE(node.empty()) << "node (Debian package nodejs, see scripts/deps) is required";

    gbtest::FakeApp app;
    camera::CameraDriverOptions options;
    options.extendedPtz = true;
    camera::CameraDriver driver(std::move(options));
    auto text = driver.Schema(app);
    ASSERT_TRUE(text.has_value());
    // Ties the driver's answer to extendedSchema(), the text whose layout TextForm checks, so both
    // tests speak of the same document.
    EXPECT_EQ(*text, camera::extendedSchema());

    // The new names are appended, giving 15 + 16 = 31 choices; the titles below grow by the same
    // 16 in the same order.
    const std::string actions =
        kActions +
        ",cameraFocusFar,cameraFocusNear,cameraIrisOpen,cameraIrisClose,cameraFocusIrisStop,"
        "cameraCruise,addCruisePoint,delCruisePoint,setCruiseSpeed,setCruiseDwell,cameraScan,"
        "setScanLeft,setScanRight,setScanSpeed,cameraAuxOn,cameraAuxOff";
    const std::string titles =
        kActionTitles +
        ",云台控制-聚焦远,云台控制-聚焦近,云台控制-光圈开,云台控制-光圈关,停止聚焦光圈,开始巡航,"
        "添加巡航点,删除巡航点,设置巡航速度,设置巡航停留时间,开始自动扫描,设置扫描左边界,"
        "设置扫描右边界,设置扫描速度,打开辅助开关,关闭辅助开关";
    std::vector<std::string> properties;
    // The expected list is derived from kProperties, so a change to a shared property is made once
    // and holds for both documents.
    for (const auto& p : kProperties) {
        // The closing bar makes the match end at the full property name; without it a longer name
        // with the same beginning would match too.
        if (p.starts_with("model|commands[].ops[].action|")) {
            properties.push_back("model|commands[].ops[].action|string|云台控制动作|-|" + actions +
                                 "|" + titles + "|-|-");
        } else if (p.starts_with("model|commands[].ops[].value|")) {
            // One expected line becomes three here: value with its new description, then data and
            // dataParam. They must directly follow value, as the script prints properties in
            // document order.
            properties.push_back(
                "model|commands[].ops[].value|number|预制点编号|"
                "转到预制点时填写该项;聚焦、光圈时为速度(1-10);巡航、扫描、辅助开关时为巡航号、"
                "扫描号、开关号(1-255,辅助开关1为雨刷)|-|-|-|-");
            properties.push_back(
                "model|commands[].ops[].data|number|第二参数|"
                "添加巡航点时为预置点编号(1-255),删除巡航点时为预置点编号(0删除整条巡航),"
                "设置巡航速度、巡航停留时间(秒)、扫描速度时为该值(0-4095)|-|-|-|-");
            properties.push_back(
                "model|commands[].ops[].dataParam|string|绑定表单项(第二参数)|填写表单项的名称|-|-|"
                "-|-");
        } else {
            properties.push_back(p);
        }
    }
    EXPECT_EQ(evaluated(node, *text), wantedLines(properties));
}

// With the setting off the document is today's, byte for byte (kept in tests/fixtures).
TEST(Schema, SettingOffIsTodaysDocumentByteForByte) {
    std::ifstream in(std::string(GB_SOURCE_DIR) + "/tests/fixtures/schema-document.txt",
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function named today.
    const std::string today((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A fixture that was cut short fails here with its size, before the long text comparisons.
    ASSERT_GT(today.size(), 8000u);

    gbtest::FakeApp app;
    camera::CameraDriverOptions off;
    auto text = camera::CameraDriver(std::move(off)).Schema(app);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, today);
    // Checks the constant as well as the driver's answer, so neither can drift from the fixture
    // alone.
    EXPECT_EQ(std::string(camera::schema), today);
}

TEST(Schema, TextForm) {
    const std::string text(camera::schema);
    for (const std::string& doc : {text, camera::extendedSchema()}) {
        SCOPED_TRACE(doc.size());
        // The opening parenthesis lets eval read the braces as an object; a bare { at the start
        // would open a block statement.
        EXPECT_TRUE(doc.starts_with("({\n"));
        EXPECT_TRUE(doc.ends_with("})"));
        EXPECT_GT(doc.size(), 7000u);

        // Two blanks per level, keys in double quotes.
        std::istringstream in(doc);
        std::size_t prevIndent = 0, lineNo = 0;
        // Matches a bare name followed by a colon at the start of a line: timeout: is caught,
        // "timeout": is not, because the quote comes first.
        const std::regex unquotedKey(R"(^\s*[A-Za-z_$][\w$]*\s*:)");
        for (std::string line; std::getline(in, line); ++lineNo) {
            std::size_t indent = line.find_first_not_of(' ');
            ASSERT_NE(indent, std::string::npos) << "blank line " << lineNo;
            EXPECT_EQ(indent % 2, 0u) << "line " << lineNo << ": " << line;
            // Indentation may deepen by one level at a time but fall back by several: after a line
            // at 4, 6 passes and 8 fails, while 0 is fine.
            EXPECT_LE(indent, prevIndent + 2) << "line " << lineNo << ": " << line;
            EXPECT_FALSE(std::regex_search(line, unquotedKey)) << "line " << lineNo << ": " << line;
            EXPECT_EQ(line.find('\t'), std::string::npos) << "line " << lineNo;
            prevIndent = indent;
        }
    }

    gbtest::FakeApp app;
    camera::CameraDriver driver;
    // Two calls on one driver must give equal texts, and each call logs its own warning line.
    auto a = driver.Schema(app), b = driver.Schema(app);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, text);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(app.logs.lines(),
              (std::vector<gbtest::LogLine>{{sdk::Level::Warning, "读取Schema"},
                                            {sdk::Level::Warning, "读取Schema"}}));
}

}  // namespace
