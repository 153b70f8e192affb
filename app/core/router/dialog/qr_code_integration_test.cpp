/*
 * Loads the real QR dialog from QML, renders it in software and reads the picture back with the
 * external program zbarimg. `Scene` builds the window and waits for the dialog to open, the tests
 * look up items by object name, and `Decode` turns the grabbed image back into text. This covers
 * the path from the `qrData` property to the drawn pixels.
 */
#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>
#include <QtPlugin>

#include <gtest/gtest.h>

#include <memory>

// The QML modules are static plugins here, so they have to be imported explicitly for the scene's
// import statement to find them.
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)

namespace app::core::router::dialog {
namespace {

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
ApplicationWindow {
    width: 480; height: 480; visible: true
    property alias dialog: dialog
    QrCodeDialog { id: dialog }
}
)";

// The QR dialog shown in an offscreen window over the software renderer.
struct Scene {
  Scene(const QString& data, const QString& message) {
    // The graphics API has to be chosen before the first window exists. The static makes this
    // happen once, ahead of the first scene.
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    component = std::make_unique<QQmlComponent>(&engine);
    component->setData(kScene, QUrl("qrc:/qr_scene.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component->create()));
    EXPECT_TRUE(window) << component->errorString().toStdString();
    // The constructor cannot fail the test with an ASSERT, so it stops here and each test checks
    // `window` itself.
    if (!window) return;
    dialog = window->property("dialog").value<QObject*>();
    dialog->setProperty("qrData", data);
    dialog->setProperty("message", message);
    QMetaObject::invokeMethod(dialog, "open");
    // The popup's opening transition ends within a few frames.
    for (int i = 0; i < 50 && !dialog->property("opened").toBool(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(10);
    }
  }
  QObject* Find(const char* name) const {
    return window->contentItem()->window()->findChild<QObject*>(name);
  }

  // Declaration order matters: members are destroyed in reverse, so the window goes before the
  // component and the engine it was created from.
  QQmlEngine engine;
  std::unique_ptr<QQmlComponent> component;
  std::unique_ptr<QQuickWindow> window;
  // Belongs to the window's QML tree and is not deleted here.
  QObject* dialog = nullptr;
};

QString Decode(const QImage& image) {
  // The directory and the image in it are removed on return, so the program has to finish before
  // that.
  QTemporaryDir dir;
  const QString png = dir.filePath("qr.png");
  EXPECT_TRUE(image.save(png));
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", png});
  EXPECT_TRUE(zbar.waitForFinished(30000)) << "zbarimg (zbar-tools) missing";
  // zbarimg ends its output with a newline, which is not part of the data.
  return QString::fromUtf8(zbar.readAllStandardOutput()).chopped(1);
}

TEST(QrCodeDialog, GrabbedDialogDecodesToItsData) {
  // The query separators and the "%20" must come back unchanged, which shows that nothing on the
  // way decodes or re-encodes the link.
  const QString data = "vless://2f3c@example.com:443?security=tls&sni=a.example#Name%20x";
  Scene scene(data, "Scan to import");
  ASSERT_TRUE(scene.window);
  ASSERT_TRUE(scene.dialog->property("opened").toBool());
  auto* code = scene.Find("qrCode");
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->property("valid").toBool());
  // The whole window is grabbed, so the decoder also has to find the code among the dialog's other
  // content.
  const QImage image = scene.window->grabWindow();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(Decode(image), data);
}

// 9000 bytes exceed the largest QR symbol. The item must report itself invalid, while the dialog
// still opens with its message and the window still renders.
TEST(QrCodeDialog, TextTooLongForASymbolStillShowsTheMessage) {
  Scene scene(QString(9000, 'x'), "Too long to share as a code");
  ASSERT_TRUE(scene.window);
  auto* code = scene.Find("qrCode");
  auto* message = scene.Find("qrMessage");
  ASSERT_TRUE(code && message);
  EXPECT_FALSE(code->property("valid").toBool());
  EXPECT_TRUE(message->property("visible").toBool());
  EXPECT_EQ(message->property("text").toString(), "Too long to share as a code");
  EXPECT_FALSE(scene.window->grabWindow().isNull());
}

}  // namespace
}  // namespace app::core::router::dialog
