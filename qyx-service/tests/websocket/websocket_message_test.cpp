/*
 * Checks the WebSocket message code without a network: XML text goes through ParseMessage, the
 * parsed message through Dispatch, and the result is either a JSON reply or a toast handed to a
 * callback. The helper Answer joins the two steps for the reply tests. Further tests cover the
 * origin check, the posting of a toast to a fake notification centre and the shortening of long
 * messages for the log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qyx-service/utils/event_center.h"
#include "qyx-service/websocket/message.h"
#include "qyx-service/websocket/server.h"
#include "qyx-service/websocket/websocket.h"

namespace {

using qyx::websocket::Dispatch;
using qyx::websocket::ParseMessage;

struct Toast {
  std::string name, device_name, pid, message;
};

// Nullopt means that the command has no reply. A parse failure returns it too, but is recorded as
// a test failure first, so the two cannot be confused. Without a toasts vector, toasts are
// dropped.
std::optional<std::string> Answer(const std::string& xml, std::vector<Toast>* toasts = nullptr) {
  const auto parsed = ParseMessage(xml);
  EXPECT_TRUE(parsed.message.has_value()) << parsed.error;
  if (!parsed.message) return std::nullopt;
  return Dispatch(*parsed.message, [toasts](const std::string& n, const std::string& d, const std::string& p,
                                            const std::string& m) {
    if (toasts) toasts->push_back({n, d, p, m});
  });
}

TEST(WebSocketMessageTest, RepliesByteForByte) {
  // The spaces after some commas are part of the expected text, since replies are compared as
  // strings and not as parsed JSON.
  EXPECT_EQ(Answer("<root><command>GetMacroList</command><device>6787</device></root>"),
            "{\"command\":\"GetMacroList\",\"device\":\"6787\", \"macro_list_id\":[], \"macro_list_name\":[], "
            "\"macro_list_filepath\":[], \"macro_list_mode\":[], \"result\":false}");
  // The name of the root element does not matter (root, request and x all work). An empty dongleSn
  // leaves both serials out of the reply, while a filled one brings in both, with deviceSN empty
  // if it was not sent.
  EXPECT_EQ(Answer("<request><command>GetLumoSyncState</command><device>6787</device><dongleSn/></request>"),
            "{\"command\":\"GetLumoSyncState\",\"device\":\"6787\",\"1\":false}");
  EXPECT_EQ(Answer("<x><command>GetLumoSyncState</command><device>6787</device><dongleSn>D1</dongleSn></x>"),
            "{\"command\":\"GetLumoSyncState\",\"device\":\"6787\",\"dongleSN\":\"D1\",\"deviceSN\":\"\",\"1\":false}");
  EXPECT_EQ(Answer("<root><command>GetLumoSyncState</command><device>6787</device><dongleSn>D1</dongleSn>"
                   "<deviceSn>S2</deviceSn></root>"),
            "{\"command\":\"GetLumoSyncState\",\"device\":\"6787\",\"dongleSN\":\"D1\",\"deviceSN\":\"S2\",\"1\":false}");
  // Command names are matched by case, so this one is unknown and gets no reply, like a message
  // with no command.
  EXPECT_EQ(Answer("<root><command>getmacrolist</command></root>"), std::nullopt);
  EXPECT_EQ(Answer("<root/>"), std::nullopt);
}

TEST(WebSocketMessageTest, ValuesAreJsonEscaped) {
  // The XML reference &#10; is first decoded to a newline, which JSON then has to write as \n; the
  // quote and the backslash are escaped as well.
  EXPECT_EQ(Answer("<root><command>GetMacroList</command><device>a\"b\\c&#10;</device></root>"),
            "{\"command\":\"GetMacroList\",\"device\":\"a\\\"b\\\\c\\n\", \"macro_list_id\":[], \"macro_list_name\":[], "
            "\"macro_list_filepath\":[], \"macro_list_mode\":[], \"result\":false}");
}

TEST(WebSocketMessageTest, ShowToastOnlyForDpi) {
  std::vector<Toast> toasts;
  // The type is matched by case too: DPI posts nothing, dpi posts one toast. Neither gets a reply.
  EXPECT_EQ(Answer("<root><command>ShowToast</command><command_type>DPI</command_type></root>", &toasts), std::nullopt);
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(Answer("<root><command>ShowToast</command><command_type>dpi</command_type><device>6787</device>"
                   "<model_name>M1</model_name><text>1600 DPI</text></root>",
                   &toasts),
            std::nullopt);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].name, "com.vesk.qyx.event.showtoast");
  EXPECT_EQ(toasts[0].device_name, "M1");
  EXPECT_EQ(toasts[0].pid, "6787");
  EXPECT_EQ(toasts[0].message, "1600 DPI");
}

TEST(WebSocketMessageTest, HostileXmlIsAnErrorNotACrash) {
  // The NUL is added as a one-character string because a literal would end at it, and the parser
  // would never see the rest.
  for (const std::string& bad : {std::string(""), std::string("<root><command>"), std::string("<<<"),
                                std::string(200000, '<'), std::string("<a>") + std::string(1, '\0') + "</a>"}) {
    EXPECT_FALSE(ParseMessage(bad).message.has_value());
  }
  // The same 100000 open tags are an error while unclosed and parse once closed, so nesting depth
  // alone is no reason to refuse a message, and parsing must not run out of stack on it.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(ParseMessage(deep).message.has_value());
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_TRUE(ParseMessage(deep).message.has_value());  // well-formed, just deep
  // The parser keeps a value of 1048576 bytes whole; the limit on message size belongs to the
  // server.
  const std::string huge = "<root><command>GetMacroList</command><device>" + std::string(1 << 20, 'x') + "</device></root>";
  EXPECT_EQ(ParseMessage(huge).message->Device.size(), size_t{1} << 20);
}

TEST(WebSocketMessageTest, Origins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The host must match as a whole, in any letter case, so a local name used as a prefix of a
  // longer host is refused. A port must be all digits, and a scheme is required. The empty origin
  // stands for a request without the header.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"http://localhost", true},
                                         {"https://LOCALHOST:8443", true},
                                         {"http://127.0.0.1:3000", true},
                                         {"file://localhost/x", true},
                                         {"http://[::1]:80", true},
                                         {"http://evil.example", false},
                                         {"http://localhost.evil.example", false},
                                         {"http://127.0.0.1.evil:80", false},
                                         {"http://user@evil@localhost", false},
                                         {"http://localhost:80x", false},
                                         {"null", false},
                                         {"localhost", false}}) {
    EXPECT_EQ(qyx::websocket::OriginAllowed(c.origin), c.allowed) << c.origin;
  }
}

TEST(WebSocketMessageTest, SendNotificationPostsTheToastDictionary) {
  auto center = std::make_shared<platform::notify::FakeCenter>();
  qyx::utils::SetEventCenter(center);
  qyx::websocket::SendNotification("com.vesk.qyx.event.showtoast", "M1", "6787", "1600 DPI");
  ASSERT_EQ(center->posts().size(), 1u);
  EXPECT_EQ(center->posts()[0].name, "com.vesk.qyx.event.showtoast");
  EXPECT_EQ(center->posts()[0].userInfo,
            (platform::notify::UserInfo{{"deviceName", "M1"}, {"pid", "6787"}, {"message", "1600 DPI"}}));
  // The centre is shared by the whole process, so the fake is taken out again before other tests
  // run.
  qyx::utils::SetEventCenter(nullptr);
}

}  // namespace

namespace {

// The limit is 256 bytes, as head plus one byte gives 257. With 254 letters before it, the
// three-byte character would end at 257, so the cut moves back to 254 and the total is 261. With
// 253 letters it ends at 256 exactly and is kept.
TEST(WebSocketLogTest, OnlyTheHeadOfALongMessageIsLogged) {
  using qyx::websocket::kLoggedMessageBytes;
  using qyx::websocket::LoggedMessage;
  const std::string head(kLoggedMessageBytes, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string payload;
    std::string logged;
  } cases[] = {
      {"<root/>", "<root/>"},
      {head, head},
      {head + "b", head + "... (257 bytes)"},
      {std::string(16u << 20, 'x'), std::string(kLoggedMessageBytes, 'x') + "... (16777216 bytes)"},
      // A UTF-8 sequence across the cut is left out whole.
      {head.substr(2) + euro + "tail", head.substr(2) + "... (261 bytes)"},
      {head.substr(3) + euro + "tail", head.substr(3) + euro + "... (260 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedMessage(c.payload), c.logged) << c.payload.size();
}

}  // namespace
