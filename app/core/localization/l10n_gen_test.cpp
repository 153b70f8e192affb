// The generator's checks: it is run on altered copies of the locale sources and must refuse
// each fault, naming the file and the key.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <initializer_list>
#include <string>
#include <vector>

namespace app::core::localization {
namespace {

// Each tag plus ".json" is the name of a source file, and this order is the order in which the
// files are handed to the generator. English stands first, and SourcesPass expects the report to
// begin with it.
const char* const kLocales[] = {"en",    "ar", "es", "fa",    "fr",   "id",
                                "pt_BR", "ru", "tr", "zh_CN", "zh_TW"};

// Reads one locale source byte for byte. The folder macro must be a string literal, because it is
// joined to "/" at compile time. If the file cannot be opened the failure is recorded and the
// function goes on to return an empty array: ASSERT cannot be used in a function that returns a
// value.
QByteArray ReadSource(const QString& name) {
  QFile f(QStringLiteral(QUARN_L10N_DIR "/") + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  return f.readAll();
}

// What one run leaves behind. The tests expect exit code 0 for accepted sources and 1 for refused
// ones, lines of the form "tag count" in `out`, and "file: key: message" in `err`.
struct GeneratorRun {
  int exit_code;
  QString out;
  QString err;
};

// Copies the sources into a temporary folder, applies `changes` (file -> new content) and runs
// the generator's check over all of them.
GeneratorRun CheckCopies(const std::vector<std::pair<QString, QByteArray>>& changes) {
  // The folder and its copies are deleted when this object goes out of scope, which is after the
  // generator has finished and its output has been read.
  QTemporaryDir dir;
  EXPECT_TRUE(dir.isValid());
  QStringList args = {QStringLiteral("--check")};
  for (const char* tag : kLocales) {
    QString name = QString::fromUtf8(tag) + ".json";
    QByteArray content = ReadSource(name);
    // Files are matched by exact name, ending included. If two changes name the same file the
    // later one wins, and a change whose name fits no locale has no effect.
    for (const auto& [file, replacement] : changes) {
      if (file == name) content = replacement;
    }
    // Being local to the loop body, the file is flushed and closed at the end of each pass. The
    // copies are therefore complete on disk before the generator starts.
    QFile out(dir.filePath(name));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
    args << dir.filePath(name);
  }
  QProcess process;
  process.start(QStringLiteral(QUARN_L10N_GEN), args);
  // -1 sets no time limit. The wait returns false if the program could not be started, so a wrong
  // path shows up here. The exit code and both outputs may be read only after this.
  EXPECT_TRUE(process.waitForFinished(-1));
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

// Builds a small source from a header and `body`, which is a list of JSON members without outer
// braces. An empty body adds no comma: Locale("id", "id", "id", "") gives {"$locale": {"value":
// "id", "tag": "id", "pluralCode": "id"}}. The parts are put in unescaped, so they must already be
// valid inside JSON, and `body` must not be null.
QByteArray Locale(const char* value, const char* tag, const char* code, const char* body) {
  // Starting from a QByteArray makes each + a concatenation; two bare literals cannot be added.
  return QByteArray("{\"$locale\": {\"value\": \"") + value + "\", \"tag\": \"" + tag +
         "\", \"pluralCode\": \"" + code + "\"}" + (body[0] ? ", " : "") + body + "}";
}

// Returns the English source with each occurrence of `from` replaced. The check that `from` is
// there matters: otherwise a reworded source would come back unchanged, and the case would fail
// for a reason hard to see.
QByteArray EnglishWith(const char* from, const char* to) {
  QByteArray en = ReadSource(QStringLiteral("en.json"));
  EXPECT_TRUE(en.contains(from)) << from;
  return en.replace(from, to);
}

// The baseline for the refusals below: only when the unaltered sources pass can a refusal be put
// down to the change made.
TEST(l10nGenerator, SourcesPass) {
  GeneratorRun run = CheckCopies({});
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.out.startsWith(QStringLiteral("en 455\n"))) << run.out.toStdString();
}

// Each case replaces a single file and leaves the other ten as they are, so English is still there
// to compare a locale with.
TEST(l10nGenerator, FaultsFailNamingFileAndKey) {
  struct Case {
    const char* name;
    // Must be one of the names built from kLocales, or CheckCopies ignores the case and the
    // generator sees nothing wrong.
    QString file;
    QByteArray content;
    // The key the message must name, or "(file)" when the fault lies in the file as a whole and no
    // key can be given.
    const char* key;
    // A fragment of the message that tells this fault from others at the same key.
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
    // For the first case this is "fr.json: pages.setings.title: ". It is searched for anywhere in
    // the output, so it also matches when the generator prints the full path of the copy.
    QString expected = c.file + ": " + QString::fromUtf8(c.key) + ": ";
    EXPECT_TRUE(run.err.contains(expected)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.what))) << run.err.toStdString();
  }
}

// A locale's own source with one text altered must be refused, naming the file and the key.
struct SourceFault {
  const char* name;
  const char* from;
  // May be empty, which cuts the text out.
  const char* to;
  const char* key;
  const char* what;
};

void ExpectRefused(const char* file, std::initializer_list<SourceFault> faults) {
  const QString name = QString::fromUtf8(file);
  for (const SourceFault& f : faults) {
    SCOPED_TRACE(f.name);
    // Read afresh for each fault, because replace() below alters the array in place. Otherwise the
    // faults would pile up and a refusal could come from an earlier one.
    QByteArray source = ReadSource(name);
    // Stops the remaining faults of this call as well. Without a match nothing would be altered,
    // and the run would say nothing about the fault.
    ASSERT_TRUE(source.contains(f.from)) << f.from;
    GeneratorRun run = CheckCopies({{name, source.replace(f.from, f.to)}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.contains(name + ": " + QString::fromUtf8(f.key) + ": "))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromUtf8(f.what))) << run.err.toStdString();
  }
}

// The generator's report names each locale with the number of keys its source defines.
void ExpectReported(const char* tag, int keys) {
  // Runs the generator over the whole set again, so a fault in another locale fails this test too.
  GeneratorRun run = CheckCopies({});
  EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
  // The line breaks on both sides pin the whole line: "\nfr 450\n" cannot match inside a longer
  // tag or number. The leading one also means this cannot be used for the first line of the
  // report, which is English.
  EXPECT_TRUE(run.out.contains(QStringLiteral("\n%1 %2\n").arg(tag).arg(keys)))
      << run.out.toStdString();
}

// These counts must be changed along with the sources when a key is added or removed. English has
// 455, so a locale with 450 defines five fewer. The suites are named after the locales, so a test
// filter such as l10n_es.* picks out one of them.
TEST(l10n_es, GeneratorReportsItsKeys) { ExpectReported("es", 450); }
TEST(l10n_fr, GeneratorReportsItsKeys) { ExpectReported("fr", 450); }
TEST(l10n_pt_BR, GeneratorReportsItsKeys) { ExpectReported("pt_BR", 450); }
// Russian defines two keys more than the other locales listed here.
TEST(l10n_ru, GeneratorReportsItsKeys) { ExpectReported("ru", 452); }
TEST(l10n_tr, GeneratorReportsItsKeys) { ExpectReported("tr", 450); }
TEST(l10n_id, GeneratorReportsItsKeys) { ExpectReported("id", 450); }
TEST(l10n_ar, GeneratorReportsItsKeys) { ExpectReported("ar", 450); }
TEST(l10n_fa, GeneratorReportsItsKeys) { ExpectReported("fa", 450); }
TEST(l10n_zh_CN, GeneratorReportsItsKeys) { ExpectReported("zh_CN", 450); }
TEST(l10n_zh_TW, GeneratorReportsItsKeys) { ExpectReported("zh_TW", 450); }

TEST(l10n_es, GeneratorRefusesBrokenTexts) {
  // The first two faults alter the same text and must be told apart: a dropped argument is
  // reported as missing, a renamed one as unknown. The added "two" form sits between complete
  // members, so the JSON stays well formed and only the plural rule can object.
  ExpectRefused("es.json",
                {{"argument dropped", "Latencia: {delay}ms", "Latencia: ms",
                  "pages.proxies.delay.result", "{delay} is missing"},
                 {"argument renamed", "Latencia: {delay}ms", "Latencia: {retardo}ms",
                  "pages.proxies.delay.result", "unknown argument {retardo}"},
                 {"argument placed twice", "{duration} d\u00edas restantes",
                  "{duration} d\u00edas restantes de {duration}",
                  "components.subscriptionInfo.remainingDuration", "{duration} is placed twice"},
                 {"plural form the rule does not give", "\"one\": \"{n} d\u00eda\", ",
                  "\"one\": \"{n} d\u00eda\", \"two\": \"{n} d\u00edas\", ", "common.interval.day",
                  "\"two\""}});
}

TEST(l10n_fr, GeneratorRefusesBrokenTexts) {
  // "many" is refused here, in line with the French tree's own test, where a million takes the
  // ordinary plural.
  ExpectRefused(
      "fr.json",
      {{"argument placed twice", "Latence : {delay} ms", "Latence : {delay} ms ({delay})",
        "pages.proxies.delay.result", "{delay} is placed twice"},
       {"plural form the rule does not give", "\"one\": \"{n} heure\", ",
        "\"one\": \"{n} heure\", \"many\": \"{n} heures\", ", "common.interval.hour", "\"many\""}});
}

TEST(l10n_pt_BR, GeneratorRefusesBrokenTexts) {
  // The doubled escapes stand for \" as it is written in the JSON file, where quotes inside a text
  // are escaped.
  ExpectRefused(
      "pt_BR.json",
      {{"argument renamed", "\\\"{name}\\\" atualizado com sucesso",
        "\\\"{nome}\\\" atualizado com sucesso", "pages.profiles.msg.update.successNamed",
        "unknown argument {nome}"},
       {"plural form the rule does not give", "\"one\": \"{n} dia\", ",
        "\"one\": \"{n} dia\", \"few\": \"{n} dias\", ", "common.interval.day", "\"few\""}});
}

TEST(l10n_ru, GeneratorRefusesBrokenTexts) {
  // Here forms are taken away, not added: Russian needs both "few" and "many". Each cut takes the
  // comma and blank after the form with it, so what is left is still valid JSON and the refusal
  // concerns the form alone.
  ExpectRefused("ru.json",
                {{"few form left out", "\"few\": \"{n} \u0447\u0430\u0441\u0430\", ", "",
                  "common.interval.hour", "\"few\" is missing"},
                 {"many form left out", "\"many\": \"{n} \u0434\u043d\u0435\u0439\", ", "",
                  "common.interval.day", "\"many\" is missing"},
                 {"argument dropped", "\u043e\u0441\u0442\u0430\u043b\u043e\u0441\u044c {duration}",
                  "\u043e\u0441\u0442\u0430\u043b\u043e\u0441\u044c",
                  "components.subscriptionInfo.remainingDuration", "{duration} is missing"}});
}

TEST(l10n_tr, GeneratorRefusesBrokenTexts) {
  // Adds two surplus forms at once. The expected fragment names neither, only the locale code, so
  // it fits whichever is reported first.
  ExpectRefused("tr.json",
                {{"few and many forms of another rule", "\"one\": \"{n} saat\", ",
                  "\"one\": \"{n} saat\", \"few\": \"{n} saat\", \"many\": \"{n} saat\", ",
                  "common.interval.hour", "is not one of locale code \"tr\""},
                 {"argument placed twice", "kalan {duration} g\u00fcn",
                  "kalan {duration} g\u00fcn {duration}",
                  "components.subscriptionInfo.remainingDuration", "{duration} is placed twice"}});
}

TEST(l10n_id, GeneratorRefusesBrokenTexts) {
  // The source does have a "one" form, with the same wording as the "many" added here. The refusal
  // thus rests on the name of the form and not on its text.
  ExpectRefused(
      "id.json",
      {{"argument renamed", "tersisa {duration} hari", "tersisa {durasi} hari",
        "components.subscriptionInfo.remainingDuration", "unknown argument {durasi}"},
       {"plural form the rule does not give", "\"one\": \"{n} jam\", ",
        "\"one\": \"{n} jam\", \"many\": \"{n} jam\", ", "common.interval.hour", "\"many\""}});
}

TEST(l10n_ar, GeneratorRefusesBrokenTexts) {
  // "dual" is not the name of any plural form, so the message differs from the one for a known
  // form that the locale's rule does not use, such as "two" in Spanish.
  ExpectRefused("ar.json", {{"argument dropped", "التأخير: {delay} مللي", "التأخير: مللي",
                             "pages.proxies.delay.result", "{delay} is missing"},
                            {"dual form under another name", "\"two\": \"يومان\"",
                             "\"dual\": \"يومان\"", "common.interval.day",
                             "unknown plural form \"dual\""}});
}

TEST(l10n_fa, GeneratorRefusesBrokenTexts) {
  // The added "two" repeats the text of "one" and differs only in name, so nothing but the plural
  // rule can refuse it.
  ExpectRefused("fa.json", {{"argument dropped", "تأخیر: {delay} میلی", "تأخیر: میلی",
                             "pages.proxies.delay.result", "{delay} is missing"},
                            {"plural form the rule does not give", "\"one\": \"{n} روز\", ",
                             "\"one\": \"{n} روز\", \"two\": \"{n} روز\", ",
                             "common.interval.day", "\"two\""}});
}

TEST(l10n_zh_CN, GeneratorRefusesBrokenTexts) {
  // The first {duration} stays in its place, so the argument is neither missing nor unknown; only
  // the repetition is at fault.
  ExpectRefused("zh_CN.json", {{"argument placed twice", "剩余 {duration} 天",
                                "剩余 {duration} 天 {duration}",
                                "components.subscriptionInfo.remainingDuration",
                                "{duration} is placed twice"}});
}

TEST(l10n_zh_TW, GeneratorRefusesBrokenTexts) {
  // The corner brackets stay and only the argument between them goes, so the text is still well
  // formed and the missing {name} is all there is to report.
  ExpectRefused("zh_TW.json", {{"argument dropped", "更新「{name}」失敗", "更新「」失敗",
                                "pages.profiles.msg.update.failureNamed", "{name} is missing"}});
}

}  // namespace
}  // namespace app::core::localization
