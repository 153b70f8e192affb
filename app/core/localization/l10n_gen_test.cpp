// The generator's checks: it is run on altered copies of the locale sources and must refuse
// each fault, naming the file and the key.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace app::core::localization {
namespace {

const char* const kLocales[] = {"en",    "ar", "es", "fa",    "fr",   "id",
                                "pt_BR", "ru", "tr", "zh_CN", "zh_TW"};

QByteArray ReadSource(const QString& name) {
  QFile f(QStringLiteral(QUARN_L10N_DIR "/") + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return f.readAll();
}

struct GeneratorRun {
  int exit_code;
  QString out;
  QString err;
};

// Copies the sources into a temporary folder, applies `changes` (file -> new content) and runs
// the generator's check over all of them.
GeneratorRun CheckCopies(const std::vector<std::pair<QString, QByteArray>>& changes) {
  QTemporaryDir dir;
  EXPECT_TRUE(dir.isValid());
  QStringList args = {QStringLiteral("--check")};
  for (const char* tag : kLocales) {
    QString name = QString::fromUtf8(tag) + ".json";
    QByteArray content = ReadSource(name);
    for (const auto& [file, replacement] : changes) {
      if (file == name) content = replacement;
    }
    QFile out(dir.filePath(name));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
    args << dir.filePath(name);
  }
  QProcess process;
  process.start(QStringLiteral(QUARN_L10N_GEN), args);
  EXPECT_TRUE(process.waitForFinished(-1));
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

QByteArray Locale(const char* value, const char* tag, const char* code, const char* body) {
  return QByteArray("{\"$locale\": {\"value\": \"") + value + "\", \"tag\": \"" + tag +
         "\", \"pluralCode\": \"" + code + "\"}" + (body[0] ? ", " : "") + body + "}";
}

QByteArray EnglishWith(const char* from, const char* to) {
  QByteArray en = ReadSource(QStringLiteral("en.json"));
  EXPECT_TRUE(en.contains(from)) << from;
  return en.replace(from, to);
}

TEST(l10nGenerator, SourcesPass) {
  GeneratorRun run = CheckCopies({});
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.out.startsWith(QStringLiteral("en 455\n"))) << run.out.toStdString();
}

TEST(l10nGenerator, FaultsFailNamingFileAndKey) {
  struct Case {
    const char* name;
    QString file;
    QByteArray content;
    const char* key;
    const char* what;
  };
  const Case cases[] = {
      {"key outside English", "fr.json",
       Locale("fr", "fr", "fr", R"("pages": {"setings": {"title": "R\u00e9glages"}})"),
       "pages.setings.title", "no such key"},
      {"unknown argument in a locale", "fr.json",
       Locale("fr", "fr", "fr",
              R"("pages": {"proxies": {"delay": {"result": {"$args": "D\u00e9lai : {nam} ms"}}}})"),
       "pages.proxies.delay.result", "{nam}"},
      {"argument left out in a locale", "fr.json",
       Locale("fr", "fr", "fr",
              R"("pages": {"proxies": {"delay": {"result": {"$args": "D\u00e9lai"}}}})"),
       "pages.proxies.delay.result", "{delay}"},
      {"unknown argument in English", "en.json",
       EnglishWith("\"Delay: {delay}ms\"", "\"Delay: {nam}ms\""), "pages.proxies.delay.result",
       "$types"},
      {"missing plural form", "ru.json",
       Locale("ru", "ru", "ru",
              R"("common": {"interval": {"day": {"$plural": {"zero": "", "one": "{n} a",
                 "few": "{n} b", "other": "{n} c"}}}})"),
       "common.interval.day", "\"many\""},
      {"plural form of another locale", "fr.json",
       Locale("fr", "fr", "fr",
              R"("common": {"interval": {"day": {"$plural": {"zero": "", "one": "{n} j",
                 "two": "{n} jj", "other": "{n} jours"}}}})"),
       "common.interval.day", "\"two\""},
      {"zero form not empty", "es.json",
       Locale("es", "es", "es",
              R"("common": {"interval": {"hour": {"$plural": {"zero": "0", "one": "{n} hora",
                 "other": "{n} horas"}}}})"),
       "common.interval.hour", "zero form"},
      {"reference to a missing key", "en.json",
       EnglishWith("\"$ref\": \"pages.settings.routing.routeRule.rule.validUrlEx\"",
                   "\"$ref\": \"pages.settings.routing.routeRule.rule.validUrlExample\""),
       "pages.settings.routing.routeRule.rule.validUrl", "validUrlExample"},
      {"link builders out of order", "fr.json",
       Locale("fr", "fr", "fr",
              R"("intro": {"info": {"$rich": ["a", {"$link": "tap_license", "text": "L"},
                 {"$link": "tap_source", "text": "S"}]}})"),
       "intro.info", "order"},
      {"unknown link builder", "ar.json",
       Locale("ar", "ar", "ar",
              R"("intro": {"termsAndPolicyCaution": {"$rich": ["x",
                 {"$link": "tapp", "$ref": "pages.about.termsAndConditions"}]}})"),
       "intro.termsAndPolicyCaution", "link builders"},
      {"kind changed", "tr.json",
       Locale("tr", "tr", "tr", R"("pages": {"proxies": {"delay": {"result": "Gecikme"}}})"),
       "pages.proxies.delay.result", "kind"},
      {"byte-order mark", "id.json", QByteArray("\xef\xbb\xbf") + Locale("id", "id", "id", ""),
       "(file)", "byte-order mark"},
      {"invalid UTF-8", "fa.json",
       Locale("fa", "fa", "fa", "\"pages\": {\"home\": {\"title\": \"\xd8\"}}"), "(file)", "UTF-8"},
      {"malformed source", "zh_CN.json", QByteArray("{\"$locale\": {\"value\": \"zhCn\","),
       "(file)", "malformed JSON"},
      {"unknown directive", "zh_TW.json",
       Locale("zhTw", "zh_TW", "zh", R"("common": {"ok": {"$text": "OK"}})"), "common.ok", "$text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratorRun run = CheckCopies({{c.file, c.content}});
    EXPECT_EQ(run.exit_code, 1);
    QString expected = c.file + ": " + QString::fromUtf8(c.key) + ": ";
    EXPECT_TRUE(run.err.contains(expected)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.what))) << run.err.toStdString();
  }
}

}  // namespace
}  // namespace app::core::localization
