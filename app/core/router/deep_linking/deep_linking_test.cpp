/*
 * Checks link filtering, the order of the stream, scheme registration and the quoting of the open
 * command without changing the desktop's settings, as a recording handler takes the place of the
 * XDG one. The first flush is queued, so links held back before `Listen` reach a `QSignalSpy` only
 * after `processEvents`.
 */
#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/core/router/deep_linking/app_links.h"
#include "app/core/router/deep_linking/deep_link_service.h"
#include "app/core/router/deep_linking/protocol_handler.h"

namespace app::core::router::deep_linking {
namespace {

// The refused texts fail at different steps: "clash" and "://nothing" have no scheme before a
// colon, "https" is not on the list, and the host with spaces passes the scheme check but is no
// valid URL in strict mode.
TEST(DeepLinkTest, AcceptsOnlyLinksOfTheHandledSchemes) {
  struct Case {
    const char* text;
    bool link;
  };
  const Case cases[] = {
      {"clash://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs", true},
      {"CLASHMETA://install-config?url=x", true},
      {"quarnvpn://import/abc", true},
      {"tarvex://x", true},
      {"v2rayng://install-sub?url=x", true},
      {"https://example.com/sub", false},
      {"vless://uuid@host:443", false},
      {"clash", false},
      {"", false},
      {"://nothing", false},
      {"--silent", false},
      {"clash://bad host name/ with spaces", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAppLink(QString::fromUtf8(c.text)), c.link) << c.text;

  EXPECT_EQ(LinkFromArguments({}), std::nullopt);
  EXPECT_EQ(LinkFromArguments({"", "--flag", "clash://a", "v2ray://b"}), QString("clash://a"));
  EXPECT_EQ(LinkFromArguments({"file.json"}), std::nullopt);
}

TEST(DeepLinkTest, LinksWaitInOrderForTheFirstListener) {
  DeepLinkService service;
  QSignalSpy spy(&service, &DeepLinkService::linkReceived);
  // Of this and the next two calls, the `https` text is dropped, which leaves two links waiting.
  service.DeliverArguments({"--x", "clash://first"});
  service.Deliver("https://not-ours");
  service.Deliver("v2ray://second");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(service.pending(), 2);

  service.Listen();
  service.Deliver("tarvex://third");  // still behind the waiting ones
  EXPECT_EQ(spy.count(), 0);
  QCoreApplication::processEvents();
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(0).at(0).toString(), "clash://first");
  EXPECT_EQ(spy.at(1).at(0).toString(), "v2ray://second");
  EXPECT_EQ(spy.at(2).at(0).toString(), "tarvex://third");

  // The queue is empty now, so `Deliver` emits directly and no turn of the event loop is needed.
  service.Deliver("clash://fourth");
  ASSERT_EQ(spy.count(), 4);
  EXPECT_EQ(service.pending(), 0);
}

// Notes the schemes in call order and refuses `v2rayn`, the third of seven, so a loop that stopped
// at an error would leave a list of three.
class RecordingHandler : public ProtocolHandler {
 public:
  tarvex::Status Register(const QString& scheme, const QStringList& arguments) override {
    schemes.push_back(scheme);
    last_arguments = arguments;
    if (scheme == "v2rayn") return tarvex::Error::New("refused");
    return tarvex::Ok();
  }
  QStringList schemes;
  QStringList last_arguments;
};

TEST(DeepLinkTest, FirstListenRegistersEverySchemeOnceAndForwards) {
  DeepLinkService service;
  RecordingHandler handler;
  AppLinks links(service, handler);
  QSignalSpy spy(&links, &AppLinks::link);
  service.Deliver("clash://from-argv");
  EXPECT_TRUE(handler.schemes.isEmpty());

  links.Listen();
  // A repeat must change nothing: registering again would double the scheme list, and a second
  // connection would forward each link twice.
  links.Listen();
  // A failing scheme does not stop the ones after it.
  EXPECT_EQ(handler.schemes, (QStringList{"quarnvpn", "v2ray", "v2rayn", "v2rayng", "clash",
                                          "clashmeta", "tarvex"}));
  // `RegisterSchemes` names no arguments; the default comes from the `ProtocolHandler`
  // declaration, since default arguments follow the static type of the call.
  EXPECT_EQ(handler.last_arguments, QStringList{"%s"});
  QCoreApplication::processEvents();
  service.Deliver("v2ray://handed-over");
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toString(), "clash://from-argv");
  EXPECT_EQ(spy.at(1).at(0).toString(), "v2ray://handed-over");
}

// A path is quoted only when it needs it, as with a space, and inner quotes get a backslash. The
// placeholder turns into a bare `%u`.
TEST(DeepLinkTest, OpenCommandQuotesThePathAndPassesTheLinkAsOneArgument) {
  EXPECT_EQ(OpenCommand("/usr/bin/QuarnVPN", {"%s"}), "/usr/bin/QuarnVPN %u");
  EXPECT_EQ(OpenCommand("/opt/Quarn VPN/QuarnVPN", {"%s"}), "\"/opt/Quarn VPN/QuarnVPN\" %u");
  EXPECT_EQ(OpenCommand("/opt/q", {"--open", "say \"x\"", "%s"}),
            "/opt/q --open \"say \\\"x\\\"\" %u");
}

}  // namespace
}  // namespace app::core::router::deep_linking
