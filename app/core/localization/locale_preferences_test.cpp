/*
 * Checks the path from a stored or device locale name to the published texts: name and tag lookups
 * first, then the first state, then changes and the rebuilds they cause. Most state tests use the
 * in-memory store, whose writes can be held or made to fail, so that the moment between a change
 * and its storage can be observed. Coroutines are started detached and report through flags, and
 * the event loop is run where a build or a held write has to finish. The last test goes through a
 * real preferences file.
 */
#include "app/core/localization/locale_preferences.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger_controller.h"

namespace app::core::localization {
namespace {

// Keeps a copy of what is logged while it is the root printer, so a test can count the records and
// inspect their fields after the code under test has returned.
class Recorder : public logger::Printer {
 public:
  void OnLog(const logger::Record& record) override { records.push_back(record); }
  std::vector<logger::Record> records;
};

TEST(l10nLocale, NamesTagsAndDisplayNames) {
  EXPECT_EQ(AppLocaleLogText(AppLocale::kPtBr), "AppLocale.ptBr");
  const char* const display[kAppLocaleCount] = {"English",
                                                "\u0627\u0644\u0639\u0631\u0628\u064a\u0629",
                                                "Spanish",
                                                "\u0641\u0627\u0631\u0633\u06cc",
                                                "Fran\u00e7ais",
                                                "Indonesian",
                                                "Portuguese (Brazil)",
                                                "\u0420\u0443\u0441\u0441\u043a\u0438\u0439",
                                                "T\u00fcrk\u00e7e",
                                                "\u4e2d\u6587 (\u4e2d\u56fd)",
                                                "\u4e2d\u6587 (\u53f0\u6e7e)"};
  const char* const tags[kAppLocaleCount] = {"en",    "ar", "es", "fa",    "fr",   "id",
                                             "pt_BR", "ru", "tr", "zh_CN", "zh_TW"};
  // Both arrays are indexed by the enum's numeric value, so adding or reordering an AppLocale
  // means changing them in the same order. The tag is also looked up again, which ties tag and
  // display name to the same locale.
  for (int i = 0; i < kAppLocaleCount; ++i) {
    auto locale = static_cast<AppLocale>(i);
    EXPECT_EQ(localeName(locale), QString::fromUtf8(display[i])) << i;
    EXPECT_EQ(AppLocaleTag(locale), QString::fromLatin1(tags[i])) << i;
    EXPECT_EQ(LocaleNameForTag(AppLocaleTag(locale)), QString::fromUtf8(display[i])) << i;
  }
  EXPECT_EQ(localeName(AppLocale::kZhTw), QString::fromUtf8("\u4e2d\u6587 (\u53f0\u6e7e)"));
  EXPECT_EQ(localeName(AppLocale::kPtBr), QStringLiteral("Portuguese (Brazil)"));
  // The bare language tag reads as Chinese (China), matching the stored name "zh", although the
  // tag of that locale is zh_CN.
  EXPECT_EQ(LocaleNameForTag(u"zh"), QString::fromUtf8("\u4e2d\u6587 (\u4e2d\u56fd)"));
  EXPECT_EQ(LocaleNameForTag(u"pt_BR"), QStringLiteral("Portuguese (Brazil)"));
  EXPECT_EQ(LocaleNameForTag(u"de"), QStringLiteral("Unknown"));
  const QList<QLocale> supported = AppLocaleUtils::Instance().supportedLocales();
  ASSERT_EQ(supported.size(), 11);
  EXPECT_EQ(supported.front(), QLocale(QLocale::English));
  EXPECT_EQ(supported.back(), QLocale(QLocale::Chinese, QLocale::Taiwan));
  EXPECT_EQ(supported[6], QLocale(QLocale::Portuguese, QLocale::Brazil));
  for (int i = 0; i < kAppLocaleCount; ++i) {
    auto locale = static_cast<AppLocale>(i);
    // Stored names differ from tags, as in ptBr against pt_BR; this round trip is what lets a name
    // written by one run be read by the next.
    QString name = QString::fromLatin1(AppLocaleName(locale).data(),
                                       static_cast<qsizetype>(AppLocaleName(locale).size()));
    EXPECT_EQ(AppLocaleFromName(name), locale);
    EXPECT_EQ(LayoutDirectionFor(locale), locale == AppLocale::kAr || locale == AppLocale::kFa
                                              ? Qt::RightToLeft
                                              : Qt::LeftToRight);
    EXPECT_EQ(FontFamilyFor(locale), locale == AppLocale::kFa ? "Shabnam" : "Emoji");
  }
  // Name lookup is case-sensitive, so a stored "EN" counts as unknown rather than as English.
  EXPECT_EQ(AppLocaleFromName(u"EN"), std::nullopt);
}

// Each case runs this binary again with the device locale in LANG and reads what it finds.
TEST(l10nLocale, DeviceLocaleFromTheEnvironment) {
  // This branch runs in the child process. It has to return before the loop below, or each child
  // would start further children without end.
  if (qEnvironmentVariableIsSet("QUARN_L10N_PRINT_DEVICE_LOCALE")) {
    std::string_view name = AppLocaleName(AppLocaleUtils::Instance().findDeviceLocale());
    std::printf("device-locale=%.*s\n", static_cast<int>(name.size()), name.data());
    return;
  }
  struct Case {
    const char* lang;
    const char* expected;
  };
  // The region can decide when the language has no match: de_BR gives ptBr, while de_DE matches on
  // neither and falls back to en. The language wins where it can, so zh_HK gives zhCn and pt_PT
  // gives ptBr.
  const Case cases[] = {
      {"en_US.UTF-8", "en"},   {"pt_PT.UTF-8", "ptBr"},      {"zh_TW.UTF-8", "zhTw"},
      {"zh_HK.UTF-8", "zhCn"}, {"zh_Hant_TW.UTF-8", "zhTw"}, {"zh.UTF-8", "zhCn"},
      {"in_ID.UTF-8", "id"},   {"de_DE.UTF-8", "en"},        {"de_BR.UTF-8", "ptBr"},
      {"ar_EG.UTF-8", "ar"},   {"en.UTF-8", "en"},
  };
  for (const Case& c : cases) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // These variables take precedence over LANG when the system locale is worked out, so a value
    // inherited from the developer's shell would hide the case being tested.
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    env.remove(QStringLiteral("LANGUAGE"));
    env.insert(QStringLiteral("LANG"), QString::fromLatin1(c.lang));
    env.insert(QStringLiteral("QUARN_L10N_PRINT_DEVICE_LOCALE"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=l10nLocale.DeviceLocaleFromTheEnvironment")});
    ASSERT_TRUE(process.waitForFinished(-1));
    QString out = QString::fromUtf8(process.readAllStandardOutput());
    // The child's output also holds the test runner's own lines, hence the search. The closing
    // newline makes the whole name match, so an expected "en" is not satisfied by a longer name
    // that starts with it.
    EXPECT_TRUE(out.contains(QStringLiteral("device-locale=") + c.expected + "\n"))
        << c.lang << ": " << out.toStdString();
  }
}

TEST(l10nLocale, DeviceLocaleFromATag) {
  struct Case {
    const char* tag;
    AppLocale expected;
  };
  // The same matching without a process per case. It also covers hyphens, script subtags, a POSIX
  // form with a codeset, and xx-TW, where the unknown language leaves only the region to choose
  // zhTw.
  const Case cases[] = {
      {"en-US", AppLocale::kEn},
      {"pt-PT", AppLocale::kPtBr},
      {"zh-TW", AppLocale::kZhTw},
      {"zh-HK", AppLocale::kZhCn},
      {"zh-Hant-TW", AppLocale::kZhTw},
      {"zh", AppLocale::kZhCn},
      {"zh-Hans-CN", AppLocale::kZhCn},
      {"in-ID", AppLocale::kId},
      {"de-DE", AppLocale::kEn},
      {"de-BR", AppLocale::kPtBr},
      {"ar-EG", AppLocale::kAr},
      {"en", AppLocale::kEn},
      {"fa_IR.UTF-8", AppLocale::kFa},
      {"xx-TW", AppLocale::kZhTw},
      {"", AppLocale::kEn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppLocaleUtils::Instance().FindLocaleFor(QString::fromLatin1(c.tag)), c.expected)
        << c.tag;
  }
}

TEST(l10nLocale, FirstStateFromTheStoredName) {
  struct Case {
    std::optional<QString> stored;
    AppLocale state;
    bool error;
    bool chosen;  // a stored name that names a locale
  };
  // Asked for at run time, so the case with nothing stored passes whatever locale the machine has.
  const AppLocale device = AppLocaleUtils::Instance().findDeviceLocale();
  // A tag such as pt_BR is not a stored name: it gives en with an error and does not count as
  // chosen, unlike ptBr.
  const Case cases[] = {
      {std::nullopt, device, false, false},
      {QStringLiteral("zh"), AppLocale::kZhCn, false, true},
      {QStringLiteral("ptBr"), AppLocale::kPtBr, false, true},
      {QStringLiteral("fa"), AppLocale::kFa, false, true},
      {QStringLiteral("pt_BR"), AppLocale::kEn, true, false},
      {QStringLiteral("EN"), AppLocale::kEn, true, false},
      {QString(), AppLocale::kEn, true, false},
  };
  for (const Case& c : cases) {
    auto recorder = std::make_shared<Recorder>();
    // The printer has to be in place before LocalePreferences is constructed, because the
    // constructor logs the unknown name. It is removed straight afterwards so that later logging
    // does not change the count.
    logger::SetRootPrinter(recorder);
    auto store = std::make_shared<InMemoryStringPreferences>();
    if (c.stored) store->values()[QStringLiteral("locale")] = *c.stored;
    LocalePreferences preferences(store);
    logger::SetRootPrinter(nullptr);
    std::string label = c.stored ? c.stored->toStdString() : "(none)";
    EXPECT_EQ(preferences.state(), c.state) << label;
    EXPECT_EQ(preferences.chosen(), c.chosen) << label;
    // Building the state must leave the store as it was, even when the stored text names no
    // locale.
    EXPECT_EQ(store->ReadString(QStringLiteral("locale")), c.stored) << label;
    ASSERT_EQ(recorder->records.size(), c.error ? 1u : 0u) << label;
    if (c.error) {
      const logger::Record& r = recorder->records.front();
      EXPECT_EQ(r.level, logger::Level::kError);
      EXPECT_EQ(r.logger_name, "LocalePreferences");
      EXPECT_EQ(r.message, "error setting locale: [" + label + "]");
      EXPECT_TRUE(r.error.has_value());
    }
  }
}

// Runs the event loop until the provider has published the root of `locale`.
void WaitForRoot(TranslationsProvider& provider, AppLocale locale) {
  // The provider sets its locale after its root, so both match once the loop ends. Waiting for en
  // before the first build would return at once, as en is the initial value, and waiting for a
  // locale that a later change has replaced would never end.
  while (provider.locale() != locale) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Lets a test start a change without awaiting it. The pointers are written when the write
// finishes, so the variables behind them have to outlive the task; done is set last, once result
// is valid.
QCoro::Task<void> Change(LocalePreferences* preferences, AppLocale locale, bool* result,
                         bool* done) {
  *result = co_await preferences->changeLocale(locale);
  *done = true;
}

TEST(l10nLocale, ChangeSetsTheStateBeforeTheWriteCompletes) {
  auto store = std::make_shared<InMemoryStringPreferences>();
  store->values()[QStringLiteral("locale")] = QStringLiteral("en");
  LocalePreferences preferences(store);
  TranslationsProvider provider(&preferences);
  // The English root is there as soon as the provider is constructed, with no turn of the event
  // loop.
  ASSERT_NE(provider.root(), nullptr);
  std::vector<AppLocale> seen;
  QObject::connect(&preferences, &LocalePreferences::stateChanged,
                   [&seen](AppLocale l) { seen.push_back(l); });

  store->set_hold_writes(true);
  bool result = false;
  bool done = false;
  // Returns as soon as the held write suspends. By then the state is fa while the store still says
  // en, which the next checks confirm.
  logger::RunDetached(Change(&preferences, AppLocale::kFa, &result, &done));
  EXPECT_EQ(preferences.state(), AppLocale::kFa);
  EXPECT_EQ(FontFamilyFor(preferences.state()), QStringLiteral("Shabnam"));
  EXPECT_FALSE(done);
  EXPECT_EQ(store->values()[QStringLiteral("locale")], QStringLiteral("en"));
  store->CompleteWrites();
  // Gives the resumed write a turn of the event loop, so the checks hold whether it continues
  // inside the signal or through a queued event.
  QCoreApplication::processEvents();
  EXPECT_TRUE(done);
  EXPECT_TRUE(result);
  EXPECT_EQ(store->values()[QStringLiteral("locale")], QStringLiteral("fa"));
  WaitForRoot(provider, AppLocale::kFa);
  EXPECT_EQ(provider.root()->table().tag, std::string_view("fa"));
  EXPECT_TRUE(LocaleParts::Instance().IsLoaded(AppLocale::kFa));

  // A failed write keeps the new state for the run and the stored name as it was.
  store->set_fail_writes(true);
  // Reset so that the next check proves the second change finished. It does so without the event
  // loop, because CompleteWrites has also ended the holding of writes.
  done = false;
  logger::RunDetached(Change(&preferences, AppLocale::kEn, &result, &done));
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_EQ(preferences.state(), AppLocale::kEn);
  EXPECT_EQ(FontFamilyFor(preferences.state()), QStringLiteral("Emoji"));
  EXPECT_EQ(store->values()[QStringLiteral("locale")], QStringLiteral("fa"));
  // The failed change was signalled too, since the signal goes out before the write is tried.
  EXPECT_EQ(seen, (std::vector<AppLocale>{AppLocale::kFa, AppLocale::kEn}));
}

// Waiting for the first root leaves it with the provider, for every later wait and reader.
TEST(l10nLocale, ReadyHandsOutTheRootAndKeepsIt) {
  for (const char* stored : {"en", "ar"}) {
    SCOPED_TRACE(stored);
    auto store = std::make_shared<InMemoryStringPreferences>();
    store->values()[QStringLiteral("locale")] = QString::fromLatin1(stored);
    LocalePreferences preferences(store);
    TranslationsProvider provider(&preferences);
    std::shared_ptr<const Translations> first = QCoro::waitFor(provider.Ready());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->table().tag, std::string_view(stored));
    EXPECT_EQ(provider.root(), first);
    // A second wait has to give the same object. Had the first one emptied the provider's root,
    // this call would wait for a rootChanged that no build is left to send.
    EXPECT_EQ(QCoro::waitFor(provider.Ready()), first);
    EXPECT_EQ(provider.root(), first);
  }
}

TEST(l10nLocale, AChangeCountsAsChosenOnceItIsStored) {
  auto store = std::make_shared<InMemoryStringPreferences>();
  LocalePreferences preferences(store);
  ASSERT_FALSE(preferences.chosen());
  // Starts as true so that the false seen below must have been written by the failed change.
  bool result = true;
  bool done = false;
  store->set_fail_writes(true);
  logger::RunDetached(Change(&preferences, AppLocale::kAr, &result, &done));
  ASSERT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_FALSE(preferences.chosen());
  store->set_fail_writes(false);
  done = false;
  // The state is already ar from the failed attempt, so this call emits nothing; it checks that
  // the name is stored all the same and that the locale becomes chosen only now.
  logger::RunDetached(Change(&preferences, AppLocale::kAr, &result, &done));
  ASSERT_TRUE(done);
  EXPECT_TRUE(result);
  EXPECT_TRUE(preferences.chosen());
}

TEST(l10nLocale, ProviderFollowsTheLatestLocaleAndLoadsEachPartOnce) {
  auto store = std::make_shared<InMemoryStringPreferences>();
  store->values()[QStringLiteral("locale")] = QStringLiteral("en");
  LocalePreferences preferences(store);
  TranslationsProvider provider(&preferences);
  int changes = 0;
  // Connected after the provider has published English, so the count covers later roots only.
  QObject::connect(&provider, &TranslationsProvider::rootChanged, [&changes] { ++changes; });
  std::shared_ptr<const Translations> english = provider.root();
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->table().tag, std::string_view("en"));
  bool result = false;
  bool done = false;
  // The first es build is for the right locale in the end but is still dropped, as a newer build
  // has started; only the third change publishes.
  for (AppLocale locale : {AppLocale::kEs, AppLocale::kId, AppLocale::kEs}) {
    logger::RunDetached(Change(&preferences, locale, &result, &done));
  }
  // While the new root is built, readers keep the previous one.
  EXPECT_EQ(preferences.state(), AppLocale::kEs);
  EXPECT_EQ(provider.root(), english);
  EXPECT_EQ(changes, 0);
  WaitForRoot(provider, AppLocale::kEs);
  EXPECT_EQ(provider.root()->table().tag, std::string_view("es"));
  // Only the latest locale's root is published.
  EXPECT_EQ(changes, 1);
  // The counts belong to the shared LocaleParts instance, not to this provider. Two es builds
  // share one load, and the id part is loaded although its root is never published. Another test
  // in this process that loads es or id could upset these numbers.
  EXPECT_EQ(LocaleParts::Instance().LoadCount(AppLocale::kEs), 1);
  EXPECT_EQ(LocaleParts::Instance().LoadCount(AppLocale::kId), 1);
  // The previous root is whole for whoever still holds it.
  EXPECT_EQ(english->pages().settings().title(), QStringLiteral("Settings"));
}

TEST(l10nLocale, StoredInTheApplicationsPreferences) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("preferences.json"));
  struct Case {
    const char* file;
    AppLocale state;
  };
  // The number 7 reaches the lookup as the text "7", so a value of the wrong kind ends in en just
  // as an unknown name does.
  const Case cases[] = {
      {R"({"locale": "ptBr"})", AppLocale::kPtBr},
      {R"({"locale": "pt_BR"})", AppLocale::kEn},
      {R"({"locale": 7})", AppLocale::kEn},
  };
  for (const Case& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.file);
    file.close();
    auto store = preferences::PreferencesStore::Load(path);
    ASSERT_TRUE(store.ok());
    LocalePreferences preferences(std::make_shared<PreferencesStoreStrings>(*store));
    EXPECT_EQ(preferences.state(), c.state) << c.file;
  }

  // The file still holds the last case, so this change also replaces a number with a text under
  // the same key.
  auto store = preferences::PreferencesStore::Load(path);
  ASSERT_TRUE(store.ok());
  LocalePreferences preferences(std::make_shared<PreferencesStoreStrings>(*store));
  bool result = false;
  bool done = false;
  logger::RunDetached(Change(&preferences, AppLocale::kFa, &result, &done));
  // Done without running the event loop, because the write to this store never suspends.
  EXPECT_TRUE(done);
  EXPECT_TRUE(result);
  // Loading the file afresh shows that the name reached the disk and not just the first store's
  // memory.
  auto reread = preferences::PreferencesStore::Load(path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(LocalePreferences(std::make_shared<PreferencesStoreStrings>(*reread)).state(),
            AppLocale::kFa);
}

}  // namespace
}  // namespace app::core::localization
