/*
 * Tests the suggestion, flag and key rules directly, and the rows and dialogs against a dialog
 * service with no QML behind it. The fixture listens for open requests, records them and finishes
 * each with the answer the test prepared, optionally calling the dialog's reset first. Tests then
 * compare the recorded arguments, the preference's value and the stored key. Options and store are
 * made on first use over one temporary file, so a test sees the same store as the rows it taps.
 */
#include "app/features/settings/widget/preference_widgets.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/validators.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/widget/closing_action_preference.h"

namespace app::features::settings::widget {
namespace {

namespace prefs = core::preferences;

TEST(PreferenceRules, Suggestions) {
  const QStringList values = {"tcp://8.8.8.8", "tcp://1.1.1.1", "https://1.1.1.1/dns-query",
                              "local"};
  struct Case {
    QString text;
    QStringList expected;
  } cases[] = {
      // Every value contains the empty text.
      {"", values},
      // At least two contain it, case-insensitively: those, in list order.
      {"1.1.1.1", {"tcp://1.1.1.1", "https://1.1.1.1/dns-query"}},
      {"TCP", {"tcp://8.8.8.8", "tcp://1.1.1.1"}},
      // One match: the text first, then every value that differs from it exactly.
      {"local", {"local", "tcp://8.8.8.8", "tcp://1.1.1.1", "https://1.1.1.1/dns-query"}},
      {"LOCAL", {"LOCAL", "tcp://8.8.8.8", "tcp://1.1.1.1", "https://1.1.1.1/dns-query", "local"}},
      // None: the text, then all.
      {"udp://9.9.9.9", QStringList{"udp://9.9.9.9"} + values},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuggestionsFor(values, c.text), c.expected) << c.text.toStdString();
  }
  // A single possible value is never "at least two".
  EXPECT_EQ(SuggestionsFor({"local"}, ""), QStringList({"", "local"}));
}

// The parentheses count only at the very end, so a single space after them is enough to give none.
// With two pairs the last one is taken.
TEST(PreferenceRules, FlagCodeIsTheParenthesisedEnd) {
  struct Case {
    QString text;
    std::optional<QString> code;
  } cases[] = {
      {"China (cn)", QString("cn")}, {"Iran (ir)", QString("ir")},
      {"Other", std::nullopt},       {"", std::nullopt},
      {"(cn) China", std::nullopt},  {"China (cn) ", std::nullopt},
      {"China ()", std::nullopt},    {"Two (a) (tr)", QString("tr")},
  };
  for (const Case& c : cases) EXPECT_EQ(FlagCodeOf(c.text), c.code) << c.text.toStdString();
}

TEST(PreferenceRules, KeySets) {
  EXPECT_EQ(KeyboardConst::select(),
            QSet<int>({Qt::Key_Select, Qt::Key_Enter, Qt::Key_Return, Qt::Key_Tab}));
  EXPECT_EQ(KeyboardConst::verticalArrows(), QSet<int>({Qt::Key_Up, Qt::Key_Down}));
  EXPECT_EQ(KeyboardConst::horizontalArrows(), QSet<int>({Qt::Key_Left, Qt::Key_Right}));
}

// The dialog service over a host that answers each request as the test says, after calling the
// dialog's reset when told to.
class PreferenceRowTest : public ::testing::Test {
 protected:
  struct Answer {
    std::optional<QVariant> value;
    bool reset = false;
  };

  PreferenceRowTest() {
    // The service is given a plain object as host, and the connection below does the answering.
    // That object is also the connection's context, so the lambda is no longer called once the
    // host is gone.
    dialogs_.setHost(&host_);
    QObject::connect(&dialogs_, &DialogNotifier::openRequested, &host_,
                     [this](int id, const QString& name, const QVariantMap& arguments) {
                       // Recorded before anything else happens, so the arguments show the state at
                       // opening and not what the reset or the answer changes.
                       requests_.push_back({name, arguments});
                       if (on_request_) on_request_(arguments);
                       if (answer_.reset) {
                         auto* actions = arguments.value("actions").value<QObject*>();
                         // Called by name, the way QML reaches it, and before `finish`: the
                         // actions object belongs to the waiting coroutine and may be gone once
                         // the dialog has closed.
                         QMetaObject::invokeMethod(actions, "reset");
                       }
                       // The last argument tells whether there is an answer at all; the empty
                       // variant only fills the place when there is none.
                       dialogs_.finish(id, answer_.value.value_or(QVariant()),
                                       answer_.value.has_value());
                     });
  }

  std::shared_ptr<prefs::PreferencesStore> Store() {
    // Loaded once and shared, so that keys read directly from the store are those the options
    // wrote.
    if (!store_) store_ = *prefs::PreferencesStore::Load(dir_.filePath("preferences.json"));
    return store_;
  }
  data::ConfigOptions& Options() {
    if (!options_) options_ = std::make_unique<data::ConfigOptions>(Store());
    return *options_;
  }
  template <class Row>
  void Tap(const Row& row, Answer answer) {
    // Must be set before the tap, because the request is answered while the tap is still running.
    answer_ = std::move(answer);
    QCoro::waitFor(row.Tap(dialogs_));
  }

  struct Request {
    QString name;
    QVariantMap arguments;
  };
  // Declared first and so destroyed last, after the store that was loaded from a file in it.
  QTemporaryDir dir_;
  // A service of the fixture's own, so these requests do not pass through the process-wide
  // instance.
  DialogNotifier dialogs_{nullptr};
  QObject host_;
  Answer answer_;
  // Lets a test call the actions while the dialog counts as open.
  std::function<void(const QVariantMap&)> on_request_;
  std::vector<Request> requests_;
  std::shared_ptr<prefs::PreferencesStore> store_;
  std::unique_ptr<data::ConfigOptions> options_;
};

// Combines both checks of a port: the validator judges the text first, and only a text it accepts
// is converted to a number.
ValuePreferenceWidget<int64_t> PortRow(data::Option<int64_t>& option) {
  return {.preference = &option,
          .title = "Mixed port",
          .validator = &prefs::IsPort,
          .conversion = &ParseWholeNumber<int64_t>,
          .digits_only = true};
}

// 12334 is the default and 65535 the highest accepted port. Once 65535 is stored, the refused
// texts must leave it alone: "0" and "65536" lie just outside the range, "080" has a leading zero,
// and the others are not whole numbers.
TEST_F(PreferenceRowTest, PortRowStoresOnlyValidPorts) {
  auto& port = Options().mixedPort();
  const auto row = PortRow(port);
  EXPECT_EQ(row.Subtitle(), "12334");
  Tap(row, {QString("65535")});
  // An assertion that stops the test, since the next lines index the first request.
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "settingInput");
  EXPECT_EQ(requests_[0].arguments.value("initialText").toString(), "12334");
  EXPECT_EQ(requests_[0].arguments.value("title").toString(), "Mixed port");
  EXPECT_TRUE(requests_[0].arguments.value("digitsOnly").toBool());
  EXPECT_TRUE(requests_[0].arguments.value("possibleValues").toStringList().isEmpty());
  EXPECT_EQ(port.Read(), 65535);
  EXPECT_EQ(std::get<int64_t>(*Store()->Get("mixed-port")), 65535);
  for (const char* text : {"0", "65536", "080", "", "12a"}) {
    Tap(row, {QString(text)});
    EXPECT_EQ(port.Read(), 65535) << text;
  }
  // Cancel or a dismissal: nothing.
  Tap(row, {std::nullopt});
  EXPECT_EQ(port.Read(), 65535);
}

// The default 12334 returns because the key is gone from the store, not because 12334 was written
// there.
TEST_F(PreferenceRowTest, ResetRemovesTheKeyAndYieldsNothing) {
  auto& port = Options().mixedPort();
  port.Notifier().Update(2080);
  // No answer together with a reset: the reset runs inside the open dialog, and the row then gets
  // nothing to store.
  Tap(PortRow(port), {std::nullopt, true});
  EXPECT_EQ(port.Read(), 12334);
  EXPECT_FALSE(Store()->Get("mixed-port").has_value());
}

TEST_F(PreferenceRowTest, TextRowsAndRowsWithoutConversion) {
  auto& dns = Options().remoteDnsAddress();
  // A text row needs neither validator nor conversion: the answer itself is the value.
  ValuePreferenceWidget<QString> text_row{.preference = &dns, .title = "Remote DNS"};
  Tap(text_row, {QString("udp://9.9.9.9")});
  EXPECT_EQ(dns.Read(), "udp://9.9.9.9");
  // The offered values go to the dialog as texts.
  EXPECT_EQ(requests_.back().arguments.value("possibleValues").toStringList().size(), 6);
  // The request was recorded before the answer was stored, so it still shows the old address.
  EXPECT_EQ(requests_.back().arguments.value("initialText").toString(), "tcp://8.8.8.8");

  // Another type without a conversion never stores.
  auto& port = Options().mixedPort();
  ValuePreferenceWidget<int64_t> bare{.preference = &port, .title = "Port"};
  // "2000" would be a valid port, but without a conversion the dialog has no way to make a number
  // of it and yields nothing.
  Tap(bare, {QString("2000")});
  EXPECT_EQ(port.Read(), 12334);

  // The input-text function gives the starting text; nothing from it falls back to the value.
  ValuePreferenceWidget<int64_t> formatted{
      .preference = &port, .input_text = [](const int64_t& v) -> std::optional<QString> {
        // Gives a text for 12334 only. After the update to 80 it returns none, and the dialog
        // starts with the plain "80".
        return v == 12334 ? std::optional<QString>("port " + QString::number(v)) : std::nullopt;
      }};
  Tap(formatted, {std::nullopt});
  EXPECT_EQ(requests_.back().arguments.value("initialText").toString(), "port 12334");
  port.Notifier().Update(80);
  Tap(formatted, {std::nullopt});
  EXPECT_EQ(requests_.back().arguments.value("initialText").toString(), "80");
}

// The prepared answer would be accepted if the dialog opened, so the unchanged 12334 also shows
// that the row stopped before asking.
TEST_F(PreferenceRowTest, DisabledRowOpensNothing) {
  auto row = PortRow(Options().mixedPort());
  row.enabled = false;
  Tap(row, {QString("2000")});
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(Options().mixedPort().Read(), 12334);
}

// The picker answers with an index into the choices, not with a value: 1 stands for `kCn`. The
// selected index sent with the request is 2, the place of `kOther`, which was current when the
// dialog opened.
TEST_F(PreferenceRowTest, ChoiceRowStoresThenCallsBack) {
  auto& region = Options().region();
  std::vector<model::Region> changed;
  ChoicePreferenceWidget<model::Region, QString> row{
      .preference = &region,
      .choices = {model::Region::kIr, model::Region::kCn, model::Region::kOther},
      .title = "Region",
      .show_flag = true,
      .present = [](const model::Region& r) { return PlainText(r) + " (" + PlainText(r) + ")"; },
      .on_changed = [&changed](const model::Region& r) { changed.push_back(r); }};
  EXPECT_EQ(row.Subtitle(), "other (other)");
  Tap(row, {1});
  // This reference points into the list of requests and may dangle after the next tap adds one, so
  // it is used only before that.
  const QVariantMap& arguments = requests_.back().arguments;
  EXPECT_EQ(requests_.back().name, "settingPicker");
  EXPECT_EQ(arguments.value("options").toStringList(),
            QStringList({"ir (ir)", "cn (cn)", "other (other)"}));
  EXPECT_EQ(arguments.value("selectedIndex").toInt(), 2);
  EXPECT_TRUE(arguments.value("showFlag").toBool());
  EXPECT_EQ(region.Read(), model::Region::kCn);
  EXPECT_EQ(changed, std::vector<model::Region>({model::Region::kCn}));

  // Reset removes the stored key and yields nothing: no callback.
  Tap(row, {std::nullopt, true});
  EXPECT_EQ(region.Read(), model::Region::kOther);
  EXPECT_FALSE(Store()->Get("region").has_value());
  // Cancel, and an index that is no option, change nothing either.
  Tap(row, {std::nullopt});
  // There are three choices, so 7 is out of range and is treated like a cancel. The count below
  // stays at the one change made by the first tap.
  Tap(row, {7});
  EXPECT_EQ(changed.size(), 1u);
}

TEST_F(PreferenceRowTest, ChoiceCallbackRunsAlsoWhenTheStoreRefuses) {
  auto store = Store();
  // The provider's last check refuses "b", while the picker still offers it; that separates
  // choosing a value from storing it.
  auto refusing = prefs::PreferencesProvider<QString>::Create(
      store, "connection-test-url", "a",
      {nullptr, {nullptr, nullptr, [](const QString& v) { return v != "b"; }}, {}});
  int calls = 0;
  ChoicePreferenceWidget<QString> row{.preference = refusing.get(),
                                      .choices = {"a", "b"},
                                      .present = [](const QString& v) { return v; },
                                      .on_changed = [&calls](const QString&) { ++calls; }};
  // Picks "b". The preference keeps "a", yet the callback runs once, because the row does not look
  // at the result of the update.
  Tap(row, {1});
  EXPECT_EQ(refusing->Read(), "a");
  EXPECT_EQ(calls, 1);
}

TEST_F(PreferenceRowTest, SliderDialogArguments) {
  int resets = 0;
  SettingsSliderDialog slider{"URL test interval", 10, [&resets] { ++resets; },
                              [](double v) { return QString::number(static_cast<int>(v)) + " m"; }};
  QString label;
  on_request_ = [&label](const QVariantMap& arguments) {
    // Asks for the label as the open slider would. The test's function cuts the fraction off, so
    // 42.7 becomes "42 m", not "43 m".
    QMetaObject::invokeMethod(arguments.value("actions").value<QObject*>(), "label",
                              Q_RETURN_ARG(QString, label), Q_ARG(double, 42.7));
  };
  // Set directly, since the fixture's `Tap` takes rows and the slider is shown without one.
  answer_ = {12.0};
  EXPECT_EQ(QCoro::waitFor(slider.Show(dialogs_)), 12.0);
  const QVariantMap& arguments = requests_.back().arguments;
  EXPECT_EQ(arguments.value("value").toDouble(), 10);
  // The range and the number of steps are not among the arguments the slider description sets; the
  // dialog service adds them.
  EXPECT_EQ(arguments.value("from").toInt(), 1);
  EXPECT_EQ(arguments.value("to").toInt(), 60);
  EXPECT_EQ(arguments.value("steps").toInt(), 60);
  EXPECT_EQ(label, "42 m");
  on_request_ = nullptr;
  // The second showing resets and gives no value, so the result is empty and the count goes to 1.
  answer_ = {std::nullopt, true};
  EXPECT_EQ(QCoro::waitFor(slider.Show(dialogs_)), std::nullopt);
  EXPECT_EQ(resets, 1);
}

// Covers the path from start-up to the store: binding, reading the default, and writing by name. A
// name that is no action, such as "minimise", leaves "exit" in place.
TEST_F(PreferenceRowTest, ClosingActionGoesThroughThePreference) {
  prefs::Preferences preferences(Store());
  SetUpPreferenceRows(preferences);
  EXPECT_FALSE(DialogNotifier::Instance()->componentOf("settingSlider").isEmpty());
  // The same object for the whole process, so what is bound here would stay bound for later tests.
  auto* closing = ClosingActionPreference::Instance();
  EXPECT_EQ(closing->action(), "ask");
  closing->setAction("exit");
  EXPECT_EQ(preferences.actionAtClose().Read(), prefs::ActionsAtClosing::kExit);
  EXPECT_EQ(std::get<QString>(*Store()->Get("action_at_close")), "exit");
  closing->setAction("minimise");
  EXPECT_EQ(closing->action(), "exit");
  // The preferences are local to this test. Unbinding before they are destroyed keeps the
  // singleton from holding a pointer to a provider that no longer exists.
  closing->Bind(nullptr);
}

}  // namespace
}  // namespace app::features::settings::widget
