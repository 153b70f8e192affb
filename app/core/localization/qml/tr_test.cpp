#include "app/core/localization/qml/tr.h"

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)

namespace app::core::localization::qml {
namespace {

TEST(l10nQmlFonts, FamiliesMapOntoInstalledFonts) {
  InstallFontSubstitutions();
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Shabnam"))).family(), QStringLiteral("Nazli"));
  // Letters in "Emoji" come from the system's text font; the colour-emoji font backs it up.
  EXPECT_NE(QFontInfo(QFont(QStringLiteral("Emoji"))).family(), QStringLiteral("Noto Color Emoji"));
  EXPECT_TRUE(QFont::substitutes(QStringLiteral("Emoji"))
                  .contains(QStringLiteral("Noto Color Emoji"), Qt::CaseInsensitive));
}

TEST(l10nQmlTranslations, QtsOwnTextsFollowTheLocale) {
  QtTranslations translations;
  translations.Apply(AppLocale::kRu);
  EXPECT_TRUE(translations.loaded());
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"),
            QString::fromUtf8("\u041e\u0442\u043c\u0435\u043d\u0430"));
  translations.Apply(AppLocale::kEn);
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

// A local web server whose log shows every request it gets.
class LoggingServer {
 public:
  LoggingServer() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port_ = probe.serverPort();
    probe.close();
    process_.setWorkingDirectory(dir_.path());
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("python3"),
                   {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                    QString::number(port_), QStringLiteral("--bind"), QStringLiteral("127.0.0.1")});
    EXPECT_TRUE(process_.waitForStarted(-1)) << "python3 is needed";
    // Ready once it accepts a connection; a bare connection is no request and is not logged.
    for (;;) {
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, port_);
      if (socket.waitForConnected(1000)) break;
      if (process_.state() != QProcess::Running) {
        ADD_FAILURE() << "the web server did not start";
        break;
      }
    }
  }
  ~LoggingServer() {
    process_.kill();
    process_.waitForFinished(-1);
  }

  quint16 port() const { return port_; }
  // Waits until the log holds `text` (at most a minute) and gives the whole log. Event
  // processing may already have moved the server's output into the process's buffer, where no
  // further ready-read signal announces it, so the buffer is read on every turn.
  QString WaitForLog(const QString& text) {
    QDeadlineTimer deadline(std::chrono::minutes(1));
    while (!log_.contains(text) && process_.state() == QProcess::Running &&
           !deadline.hasExpired()) {
      QCoreApplication::processEvents();
      process_.waitForReadyRead(100);
      log_ += QString::fromUtf8(process_.readAll());
    }
    return log_;
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  quint16 port_ = 0;
  QString log_;
};

TEST(l10nQmlSafety, MarkupInAProfileNameIsShownAsWritten) {
  LoggingServer server;
  const QString port = QString::number(server.port());
  const QString name = "<img src=\"http://127.0.0.1:" + port + "/x\">";
  QQmlEngine engine;
  QQuickWindow window;
  window.resize(400, 200);
  window.show();

  auto show = [&](const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("file:///label.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return std::unique_ptr<QObject>();
    }
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("name"), name}, {QStringLiteral("port"), port}}));
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    if (auto* item = qobject_cast<QQuickItem*>(object.get()))
      item->setParentItem(window.contentItem());
    window.grabWindow();
    return object;
  };
  auto plain = show(
      "import QtQuick\nimport QuarnVPN.Localization\n"
      "TrText { required property string name; required property string port;\n"
      "         text: Tr.root.pages.profiles.activeProfileName(name) }\n");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->property("text").toString(), "Active profile name: \"" + name + "\".");
  EXPECT_EQ(plain->property("textFormat").toInt(), 0);  // Text.PlainText

  // A rich text of the same page would fetch its image: the server's log shows when that
  // request has come, and by then a request of the plain label would have come before it.
  auto rich = show(
      "import QtQuick\n"
      "Text { required property string name; required property string port;\n"
      "       textFormat: Text.RichText\n"
      "       text: '<img src=\"http://127.0.0.1:' + port + '/control\">' }\n");
  QString log = server.WaitForLog(QStringLiteral("GET /control"));
  EXPECT_TRUE(log.contains(QStringLiteral("GET /control"))) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("GET /x"))) << log.toStdString();
}

}  // namespace
}  // namespace app::core::localization::qml
