// The configuration form the platform shows for models and devices of this driver. It is a
// JavaScript expression, not JSON: the timeout check is a function.
#include "sdk/logger/logger.hpp"
#include "services/driver/camera_driver.hpp"

namespace camera {

// Supplies the settings form text in one of two forms: the constant below, or a longer text
// derived from it by search and replace when extendedPtz is on. CameraDriver::Schema picks one and
// returns a copy; the longer one is built at its first request and then kept. The replacements
// match exact fragments of this constant, spaces and line breaks included, so an edit at the end
// of the action lists or in the value field must be mirrored in buildExtendedSchema. The outer
// parentheses make the text evaluate as an object instead of a block. The raw string has a named
// delimiter because titles ending in a parenthesis would close a plain one.
extern const std::string_view schema = R"schema(({
  "title": "GB28181视频",
  "key": "sovrane",
  "model": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "模型配置",
        "properties": {
          "host": {
            "type": "string",
            "title": "媒体服务器地址",
            "description": "不填时默认为本机"
          },
          "sipHost": {
            "type": "string",
            "title": "信令服务器地址",
            "description": "不填时默认为本机"
          },
          "interval": {
            "type": "number",
            "title": "在线状态采集周期(分钟)",
            "description": "不填时默认5分钟"
          },
          "network": {
            "type": "object",
            "title": "通讯监控参数",
            "properties": {
              "timeout": {
                "type": "number",
                "title": "通讯超时时间(s)",
                "description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
              }
            },
            "form": [
              {
                "key": "timeout",
                "validate": function (value, formValue) {
                  var interval;
                  if (formValue && formValue.settings) {
                    interval = formValue.settings.interval;
                  }
                  if (value <= interval) {
                    return "需大于采集周期";
                  }
                  return null;
                }
              }
            ]
          }
        }
      },
      "tags": {
        "type": "array",
        "title": "数据点",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "名称"
            },
            "id": {
              "type": "string",
              "title": "标识"
            }
          }
        }
      },
      "commands": {
        "type": "array",
        "title": "命令",
        "items": {
          "type": "object",
          "properties": {
            "name": {
              "type": "string",
              "title": "名称"
            },
            "form": {
              "type": "array",
              "title": "表单项",
              "items": {
                "type": "object",
                "properties": {
                  "name": {
                    "type": "string",
                    "title": "参数名"
                  },
                  "type": {
                    "type": "string",
                    "title": "数据类型",
                    "enum": [
                      "string",
                      "number",
                      "boolean"
                    ],
                    "enum_title": [
                      "字符串",
                      "数字",
                      "布尔型"
                    ]
                  },
                  "format": {
                    "type": "string",
                    "title": "表单类型",
                    "enum": [
                      "",
                      "date",
                      "datetime",
                      "email"
                    ],
                    "enum_title": [
                      "默认",
                      "日期选择器",
                      "时间选择器",
                      "电子邮件输入框"
                    ]
                  },
                  "enum": {
                    "type": "array",
                    "title": "选择项值",
                    "items": {
                      "type": "string"
                    }
                  },
                  "enum_title": {
                    "type": "array",
                    "title": "选择项文字",
                    "items": {
                      "type": "string"
                    }
                  },
                  "required": {
                    "type": "boolean",
                    "title": "是否必填"
                  },
                  "default": {
                    "type": "string",
                    "title": "默认值"
                  },
                  "mod": {
                    "type": "number",
                    "title": "缩放比例"
                  },
                  "tagValue": {
                    "type": "object",
                    "title": "数值定义",
                    "properties": {
                      "minValue": {
                        "type": "number",
                        "title": "最小值"
                      },
                      "maxValue": {
                        "type": "number",
                        "title": "最大值"
                      },
                      "minRaw": {
                        "type": "number",
                        "title": "原始最小值"
                      },
                      "maxRaw": {
                        "type": "number",
                        "title": "原始最大值"
                      }
                    }
                  }
                }
              }
            },
            "ops": {
              "type": "array",
              "title": "指令",
              "items": {
                "type": "object",
                "properties": {
                  "action": {
                    "type": "string",
                    "title": "云台控制动作",
                    "enum": [
                      "cameraUp",
                      "cameraDown",
                      "cameraLeft",
                      "cameraRight",
                      "cameraLeftUp",
                      "cameraLeftDown",
                      "cameraRightUp",
                      "cameraRightDown",
                      "cameraZoomIn",
                      "cameraZoomOut",
                      "cameraPreset",
                      "setCameraPreset",
                      "delCameraPreset",
                      "cameraStop",
                      "cameraSpeed"
                    ],
                    "enum_title": [
                      "云台控制-上",
                      "云台控制-下",
                      "云台控制-左",
                      "云台控制-右",
                      "云台控制-左上",
                      "云台控制-左下",
                      "云台控制-右上",
                      "云台控制-右下",
                      "云台控制-放大",
                      "云台控制-缩小",
                      "转到预制点",
                      "设置预制点",
                      "删除预制点",
                      "停止",
                      "设置摄像头速度"
                    ]
                  },
                  "param": {
                    "type": "string",
                    "title": "绑定表单项",
                    "description": "填写表单项的名称"
                  },
                  "continue": {
                    "type": "boolean",
                    "title": "持续动作",
                    "description": "不填写时,默认为点动"
                  },
                  "speed": {
                    "type": "number",
                    "title": "云台速度(1-10)",
                    "description": "不填写时,默认为3"
                  },
                  "value": {
                    "type": "number",
                    "title": "预制点编号",
                    "description": "转到预制点时填写该项"
                  }
                }
              }
            }
          }
        }
      }
    }
  },
  "device": {
    "properties": {
      "settings": {
        "type": "object",
        "title": "设备配置",
        "required": [
          "sipId",
          "sipChannel"
        ],
        "properties": {
          "sipId": {
            "type": "string",
            "title": "SIP用户认证ID"
          },
          "sipChannel": {
            "type": "string",
            "title": "视频通道编码ID"
          }
        }
      }
    }
  }
}))schema";

namespace {

// Replaces the one occurrence of `from` in `text`.
void replaceOnce(std::string& text, std::string_view from, const std::string& to) {
    // A fragment that is not found leaves the text as it was, without an error, so an anchor that
    // no longer matches shows up just as entries absent from the form.
    auto at = text.find(from);
    // The inserted text is not searched again, so the replacement may itself contain the fragment
    // it replaces, as the name and title lists do.
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Copies the base schema and makes three edits: the controls' names go to the end of the action
// enum, their titles to the end of enum_title, and the value field gets a wider description and
// two new sibling fields, data and dataParam. The base constant itself stays unchanged, so both
// forms can be served by one program.
std::string buildExtendedSchema() {
    // This is the indentation of the enum entries in the base text. It affects the layout alone,
    // not the meaning of the expression.
    const std::string item(22, ' ');
    // Both lists start with the entry they replace, which is the last one of its array in the base
    // text, so the existing actions keep their positions.
    std::string names = "\"cameraSpeed\"", titles = "\"设置摄像头速度\"";
    // The form pairs enum and enum_title by position. Appending one name and one title in the same
    // step keeps the two arrays equally long and in the same order.
    for (const auto& c : controls()) {
        // The separator goes before the new entry, so the last one ends without a comma. With one
        // control named N the list becomes "cameraSpeed", a comma, a line break, 22 spaces and
        // "N". Names and titles are inserted unescaped and so must hold no quote, backslash or
        // line break.
        names += ",\n" + item + "\"" + std::string(c.name) + "\"";
        titles += ",\n" + item + "\"" + std::string(c.title) + "\"";
    }
    std::string text(schema);
    // The line break is part of the anchor: it ties the match to the entry that ends its array,
    // with no comma after it. The break is put back after the new list so that the closing bracket
    // stays on its own line. If another action is added after cameraSpeed in the base text, this
    // anchor and the next one must change with it.
    replaceOnce(text, "\"cameraSpeed\"\n", names + "\n");
    replaceOnce(text, "\"设置摄像头速度\"\n", titles + "\n");
    // The anchor reaches past the description to the brace that closes the value field, because
    // the new fields have to follow that brace as its siblings. In the base text value is the last
    // property and has no comma after it; the replacement adds one, and dataParam becomes the last
    // property in its place. The x delimiter is needed since the new text has a closing
    // parenthesis right before a quote, as in (0-4095).
    replaceOnce(
        text, R"x(                    "description": "转到预制点时填写该项"
                  }
)x",
        R"x(                    "description": "转到预制点时填写该项;聚焦、光圈时为速度(1-10);巡航、扫描、辅助开关时为巡航号、扫描号、开关号(1-255,辅助开关1为雨刷)"
                  },
                  "data": {
                    "type": "number",
                    "title": "第二参数",
                    "description": "添加巡航点时为预置点编号(1-255),删除巡航点时为预置点编号(0删除整条巡航),设置巡航速度、巡航停留时间(秒)、扫描速度时为该值(0-4095)"
                  },
                  "dataParam": {
                    "type": "string",
                    "title": "绑定表单项(第二参数)",
                    "description": "填写表单项的名称"
                  }
)x");
    return text;
}

}  // namespace

// Returns a reference to one shared string that lives until the program ends; callers that need to
// change the text must copy it.
const std::string& extendedSchema() {
    // The initialisation of a local static runs once even when several threads arrive together. It
    // also puts off the call of controls() to the first request, so it does not depend on the
    // order in which files initialise their globals.
    static const std::string text = buildExtendedSchema();
    return text;
}

// Both branches hand the caller a string of its own, so the shared text cannot be altered through
// the result. The App is used here for its logger alone.
sdk::Result<std::string> CameraDriver::Schema(sdk::App& dg) {
    dg.GetLogger().Warn("读取Schema");
    // The option is looked at on each call, while the extended text is built just once and is not
    // built at all if the option stays off.
    if (options_.extendedPtz) return extendedSchema();
    return std::string(schema);
}

}  // namespace camera
