/*
 * Exercises the host's parts one by one, with real files, sockets, processes and QML in temporary
 * folders. The frame tests work on bytes alone. The single-instance tests keep both ends in one
 * process, which shapes them: the blocking client runs on a thread while the test's own thread
 * pumps events for the server. Where a raw client socket is used instead, both ends are on the
 * same thread and one event loop drives them. The tests that pump events need a Qt application
 * object, and those for windows and icons a GUI one.
 */
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/entry_arguments.h"
#include "host/frame_theme.h"
#include "host/host_window.h"
#include "host/platform_services.h"
#include "host/single_instance.h"

namespace host {
namespace {

TEST(EntryArgumentsTest, InvalidUtf8BecomesEmptyInItsPlace) {
  std::string big(1 << 20, 'a');
  std::vector<std::string> raw{"QuarnVPN",
                               "clash://x",
                               "",
                               "h\xc3\xa9llo",
                               "bad\xff",
                               "\xc0\xaf",          // overlong "/"
                               "\xed\xa0\x80",      // a surrogate
                               "\xf4\x90\x80\x80",  // past U+10FFFF
                               "\xe2\x82",          // truncated
                               big};
  std::vector<char*> argv;
  for (auto& s : raw) argv.push_back(s.data());
  const QStringList args = EntryArguments(static_cast<int>(argv.size()), argv.data());
  // Ten raw entries give nine: the program's name is left out, and a bad entry keeps its place so
  // that later ones don't move up.
  ASSERT_EQ(args.size(), 9);
  EXPECT_EQ(args[0], "clash://x");
  EXPECT_EQ(args[1], "");
  EXPECT_EQ(args[2], QString::fromUtf8("h\xc3\xa9llo"));
  for (int i = 3; i <= 7; ++i) EXPECT_EQ(args[i], "") << i;
  EXPECT_EQ(args[8].size(), 1 << 20);
  EXPECT_TRUE(EntryArguments(1, argv.data()).isEmpty());
}

TEST(HandOverFrameTest, RoundTripAndBadFrames) {
  const QStringList args{"clash://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs", "",
                         QString::fromUtf8("\xe2\x9c\x93 \xf0\x9f\x98\x80"),
                         QString("quote \" back \\ tab \t nl \n ") + QChar(1) + QChar(0x1f)};
  const QByteArray frame = EncodeHandOver(args);
  ParsedFrame parsed = ParseHandOver(frame);
  ASSERT_EQ(parsed.state, ParsedFrame::State::kComplete);
  EXPECT_EQ(parsed.arguments, args);
  EXPECT_EQ(parsed.consumed, frame.size());
  // Every shorter prefix is still incomplete.
  for (qsizetype n : {0, 3, 4, 10}) {
    // 0 and 3 stop before the length field is whole; 4 and 10 have it but lack some or all of the
    // body.
    EXPECT_EQ(ParseHandOver(frame.left(n)).state, ParsedFrame::State::kIncomplete) << n;
  }

  auto with_length = [](quint32 length, const QByteArray& body) {
    QByteArray out(4, '\0');
    out[0] = char(length >> 24);
    out[1] = char(length >> 16);
    out[2] = char(length >> 8);
    out[3] = char(length);
    return out + body;
  };
  // From the third entry on, each length matches its body, for instance 17 for the version 2
  // object, so the refusal comes from the content. The first two fail on the length alone: zero,
  // and 102400 bytes, which is over the limit.
  const QByteArray bad[] = {
      with_length(0, ""),
      with_length(100 * 1024, QByteArray(100 * 1024, 'x')),
      with_length(10, "not json!!"),
      with_length(2, "[]"),
      with_length(17, R"({"v":2,"args":[]})"),
      with_length(16, R"({"v":1,"args":1})"),
      with_length(18, R"({"v":1,"args":[1]})"),
      with_length(7, R"({"v":1})"),
  };
  for (const QByteArray& b : bad) {
    EXPECT_EQ(ParseHandOver(b).state, ParsedFrame::State::kInvalid) << b.left(40).toStdString();
  }
}

TEST(HandOverFrameTest, ArgumentsBeyondTheLimitAreSentEmpty) {
  const QStringList args{"clash://short", QString(1 << 20, 'a'), "v2ray://after"};
  // The middle argument is 1 MiB and can't fit; it shrinks to an empty string instead of failing
  // the frame, and the one after it still gets through at its own index.
  const QByteArray frame = EncodeHandOver(args);
  EXPECT_LE(frame.size(), 4 + kMaxFrameBytes);
  ParsedFrame parsed = ParseHandOver(frame);
  ASSERT_EQ(parsed.state, ParsedFrame::State::kComplete);
  EXPECT_EQ(parsed.arguments, (QStringList{"clash://short", "", "v2ray://after"}));
}

// Gives each test a folder of its own that passes the privacy check, below a temporary directory
// that goes with the fixture. Instances made from the same `Options` share lock and socket paths,
// and so compete as separate starts would.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    folder_ = dir_.filePath("runtime");
    ASSERT_EQ(::mkdir(QFile::encodeName(folder_).constData(), 0700), 0);
  }

  SingleInstance::Options Options() const { return SingleInstance::Options{folder_}; }

  // Runs the blocking hand-over on a thread while this thread's event loop serves the socket.
  SingleInstance::HandOverResult HandOverFromAnotherStart(const QStringList& args) {
    SingleInstance later(Options());
    auto result = std::async(std::launch::async, [&] { return later.HandOver(args); });
    // Blocking on the result would starve the server: nobody would answer the client, and the
    // hand-over would run into its limit.
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      QCoreApplication::processEvents();
    }
    return result.get();
  }

  QTemporaryDir dir_;
  QString folder_;
};

TEST_F(SingleInstanceTest, RuntimeFolderMustBeTheUsersOwnAndPrivate) {
  EXPECT_TRUE(IsPrivateFolder(folder_));
  const QByteArray path = QFile::encodeName(folder_);
  ::chmod(path.constData(), 0755);
  EXPECT_FALSE(IsPrivateFolder(folder_));
  ::chmod(path.constData(), 0700);
  EXPECT_FALSE(IsPrivateFolder(dir_.filePath("missing")));

  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", path);
  EXPECT_EQ(*RuntimeFolder(), folder_);
  // An unfit variable falls back to Qt's private runtime location (below the temporary folder,
  // here one of the test's own).
  const QByteArray saved_tmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(dir_.path()));
  ::chmod(path.constData(), 0777);
  auto fallback = RuntimeFolder();
  ASSERT_TRUE(fallback.ok());
  EXPECT_TRUE(fallback->startsWith(dir_.path() + "/runtime-")) << fallback->toStdString();
  EXPECT_TRUE(IsPrivateFolder(*fallback));
  // A fallback that another user could enter is refused too.
  ::chmod(QFile::encodeName(*fallback).constData(), 0755);
  // With the variable's folder and the fallback both unfit there is no third choice, and the
  // caller gets an error.
  EXPECT_FALSE(RuntimeFolder().ok());
  ::chmod(path.constData(), 0700);
  qputenv("TMPDIR", saved_tmp);
  qputenv("XDG_RUNTIME_DIR", saved);
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
  SingleInstance first(Options());
  // With nobody listening the answer comes from the missing socket; the lock plays no part in a
  // hand-over.
  EXPECT_EQ(first.HandOver({"x"}), SingleInstance::HandOverResult::kNoInstance);
  ASSERT_TRUE(first.TryLock());
  ASSERT_TRUE(first.Listen().ok());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SingleInstance second(Options());
  EXPECT_FALSE(second.TryLock()) << "the lock is held";

  QSignalSpy spy(&first, &SingleInstance::handOver);
  const QStringList args{"clash://install-config?url=http%3A%2F%2F127.0.0.1%3A8000%2Fs"};
  EXPECT_EQ(HandOverFromAnotherStart(args), SingleInstance::HandOverResult::kDelivered);
  // No further event processing is needed: the signal is emitted before the acknowledgement is
  // written, so `kDelivered` implies that it has fired.
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toStringList(), args);
  EXPECT_EQ(HandOverFromAnotherStart({}), SingleInstance::HandOverResult::kDelivered);
  EXPECT_EQ(spy.count(), 2);

  first.Close();
  EXPECT_FALSE(QFileInfo::exists(first.socketPath()));
  // The object that failed to lock above can try again.
  EXPECT_TRUE(second.TryLock()) << "released with the first instance";
}

TEST_F(SingleInstanceTest, BadFramesAreDroppedAndTheInstanceKeepsServing) {
  SingleInstance first(Options());
  ASSERT_TRUE(first.TryLock());
  ASSERT_TRUE(first.Listen().ok());
  QSignalSpy spy(&first, &SingleInstance::handOver);

  // The length bytes 00 01 90 00 are 0x19000, or 102400. The parser refuses the frame from its
  // header, whatever the body holds.
  QByteArray oversized(4, '\0');
  oversized[1] = 0x01;
  oversized[2] = char(0x90);  // 100 KiB
  oversized += QByteArray(100 * 1024, 'x');
  // The size is given because the text starts with null bytes, where a plain C string would end: 4
  // bytes of length and 10 of body.
  QByteArray malformed("\0\0\0\x0anot json!!", 14);
  for (const QByteArray& frame : {oversized, malformed}) {
    QLocalSocket client;
    client.connectToServer(first.socketPath());
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write(frame);
    client.flush();
    bool closed = false;
    QObject::connect(&client, &QLocalSocket::disconnected, [&] { closed = true; });
    QDeadlineTimer deadline(10000);
    // Client and server share this thread, so the loop has to run events for both; the deadline
    // only stops a hang.
    while (!closed && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(client.readAll(), QByteArray()) << "no acknowledgement";
  }
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(HandOverFromAnotherStart({"v2ray://still"}),
            SingleInstance::HandOverResult::kDelivered);
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(SingleInstanceTest, ATruncatedFrameIsDroppedAfterTheLimit) {
  SingleInstance first(Options());
  ASSERT_TRUE(first.TryLock());
  ASSERT_TRUE(first.Listen().ok());
  QLocalSocket client;
  client.connectToServer(first.socketPath());
  ASSERT_TRUE(client.waitForConnected(2000));
  // Announces 0x20, or 32, bytes and sends 6, so the parser keeps waiting and only the
  // connection's timer can end it.
  client.write(QByteArray("\0\0\0\x20{\"v\":1", 10));
  client.flush();
  bool closed = false;
  QObject::connect(&client, &QLocalSocket::disconnected, [&] { closed = true; });
  QDeadlineTimer deadline(10000);
  while (!closed && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(closed);
}

TEST_F(SingleInstanceTest, AStaleLockAndSocketOfADeadProcessAreTakenOver) {
  // A lock file whose process is gone, and the socket file it left.
  const pid_t child = ::fork();
  // The child leaves by `_exit`, so no destructor runs: the lock file stays behind, and the
  // temporary folder it shares with the parent isn't removed.
  if (child == 0) {
    SingleInstance dying(Options());
    (void)dying.TryLock();
    ::_exit(0);  // without unlocking
  }
  int status = 0;
  // The child has to be reaped first. Until then its process id still exists, and the lock would
  // not count as stale.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(QFileInfo::exists(QDir(folder_).filePath(kLockName)));
  // A plain file takes the place of the dead instance's socket; a name that exists is enough to
  // make binding fail unless `Listen` clears it.
  QFile stale_socket(QDir(folder_).filePath(kSocketName));
  ASSERT_TRUE(stale_socket.open(QIODevice::WriteOnly));
  stale_socket.close();

  SingleInstance next(Options());
  EXPECT_EQ(next.HandOver({"x"}), SingleInstance::HandOverResult::kNoInstance);
  ASSERT_TRUE(next.TryLock());
  ASSERT_TRUE(next.Listen().ok());
  EXPECT_EQ(HandOverFromAnotherStart({}), SingleInstance::HandOverResult::kDelivered);
}

TEST_F(SingleInstanceTest, TheRetryFindsAnInstanceThatOpensItsSocketLate) {
  SingleInstance first(Options());
  ASSERT_TRUE(first.TryLock());
  SingleInstance later(Options());
  auto result = std::async(std::launch::async, [&] { return later.HandOverWithRetry({"clash://late"}); });
  const auto start = std::chrono::steady_clock::now();
  bool listening = false;
  QSignalSpy spy(&first, &SingleInstance::handOver);
  while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    // For the first 300 ms the lock is held with no socket, so the early attempts fail and a later
    // one must succeed.
    if (!listening && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) {
      ASSERT_TRUE(first.Listen().ok());
      listening = true;
    }
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(result.get(), SingleInstance::HandOverResult::kDelivered);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{"clash://late"});

  // No instance ever listening: the retry gives up within its limit.
  SingleInstance silent_folder_user(SingleInstance::Options{dir_.filePath("elsewhere")});
  EXPECT_NE(silent_folder_user.HandOverWithRetry({}, std::chrono::milliseconds(300)),
            SingleInstance::HandOverResult::kDelivered);
}

TEST(HostWindowTest, ARootThatFailsOrIsNoWindowIsRefused) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto write = [&](const char* name, const char* text) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return QUrl::fromLocalFile(file.fileName());
  };
  // The three refusals differ: this one doesn't compile, the next loads but its root is no window,
  // and the missing file can't be read.
  const QUrl broken = write("Broken.qml", "import QtQuick\nItem { this is not qml }\n");
  const QUrl not_window = write("NotWindow.qml", "import QtQml\nQtObject {}\n");
  // Asks to be visible and has another title, so the checks below show that the host overrides
  // both. `answer` counts the entry arguments that reached the QML, here 2.
  const QUrl window = write("Main.qml",
                            "import QtQuick\nimport QtQuick.Window\n"
                            "Window { visible: true; title: \"other\"; property int answer: "
                            "entryArguments.length }\n");
  const QUrl missing = QUrl::fromLocalFile(dir.filePath("missing.qml"));
  for (const QUrl& url : {broken, not_window, missing}) {
    HostWindow host(EngineProject{url, {}});
    EXPECT_FALSE(host.CreateTopLevelWindow("QuarnVPN", {10, 10}, {1280, 720})) << url.toString().toStdString();
  }
  HostWindow host(EngineProject{window, {"a", "b"}});
  ASSERT_TRUE(host.CreateTopLevelWindow("QuarnVPN", {10, 10}, {1280, 720}));
  QQuickWindow* w = host.window();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isVisible()) << "hidden: the application shows it";
  EXPECT_EQ(w->title(), "QuarnVPN");
  EXPECT_EQ(w->geometry(), QRect(10, 10, 1280, 720));
  EXPECT_EQ(w->property("answer").toInt(), 2);
}

TEST(HostIconTest, OnePngPerSizeInTheUsersHicolorTheme) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Seven sizes, seven files; the explicit folder keeps the test out of the user's own icon theme.
  EXPECT_EQ(InstallHostIcons(dir.path()), 7);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QImage image(QStringLiteral("%1/icons/hicolor/%2x%2/apps/quarnvpn.png").arg(dir.path()).arg(size));
    ASSERT_FALSE(image.isNull()) << size;
    EXPECT_EQ(image.size(), QSize(size, size));
  }
  EXPECT_EQ(InstallHostIcons(dir.path()), 0) << "present icons are kept";
}

// A source whose answer the test sets. `Set` stores the value before it signals, so a listener
// that asks during the signal reads the new one.
class FixedScheme : public ColorSchemeSource {
 public:
  std::optional<bool> prefersDark() const override { return dark; }
  void Set(std::optional<bool> value) {
    dark = value;
    emit changed();
  }
  std::optional<bool> dark;
};

TEST(FrameThemeTest, FollowsThePortalValue) {
  using Scheme = app::core::theme::PortalColorScheme;
  EXPECT_EQ(PortalColorScheme::FromPortal(Scheme::kPreferDark), true);
  EXPECT_EQ(PortalColorScheme::FromPortal(Scheme::kPreferLight), false);
  EXPECT_EQ(PortalColorScheme::FromPortal(Scheme::kNoPreference), std::nullopt);
  EXPECT_EQ(PortalColorScheme::FromPortal(std::nullopt), std::nullopt);

  QWindow window;
  window.create();
  FixedScheme scheme;
  // Declared last and so destroyed first, while the window and the source it was given still
  // exist.
  FrameTheme theme(&window, &scheme);
  EXPECT_EQ(theme.applied(), "");
  scheme.Set(true);
  EXPECT_EQ(theme.applied(), "dark");
  scheme.Set(false);
  EXPECT_EQ(theme.applied(), "light");
  scheme.Set(std::nullopt);
  EXPECT_EQ(theme.applied(), "light") << "no preference leaves the frame as it is";
}

}  // namespace
}  // namespace host
