/*
 * Backs the settings pages with a singleton that keeps a table of rows, each a set of callbacks
 * found by a string key. `SetUpSettingsScreens` binds the services, which builds the rows, and
 * registers the pages. Reads look up a key and call its callback on the live option, while taps
 * and switches run as detached coroutines that open dialogs or write options. Option listeners,
 * the WARP notifier and the auto-start signal all end in `Changed`, one signal for the whole
 * table. Rows hold references into the services, so these must outlive the binding.
 */
#include "app/features/settings/overview/sections/settings_screens.h"

#include <QDesktopServices>
#include <QJSEngine>

#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/core/preferences/validators.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/settings/overview/settings_presenters.h"
#include "app/features/settings/widget/preference_widgets.h"

namespace app::features::settings::overview::sections {

namespace {

using core::router::dialog::DialogNotifier;
using model::OptionalRange;
using widget::ChoicePreferenceWidget;
using widget::ValuePreferenceWidget;

// The widget is held by the coroutine's frame until its dialog has closed.
template <class W>
QCoro::Task<void> TapWidget(W widget, DialogNotifier* dialogs) {
  co_await widget.Tap(*dialogs);
}

// A task that is already finished, for setters that have nothing to await but must still return
// one.
QCoro::Task<void> Done() { co_return; }

// These ids become the anchors' `href` and come back through `warpPageOf`, so both directions must
// use the same constants.
constexpr char kTermsId[] = "warp-terms-of-service";
constexpr char kPrivacyId[] = "warp-privacy-policy";

QUrl ComponentUrl(const char* file) {
  return QUrl(QString("qrc:/qt-project.org/imports/QuarnVPN/Settings/Sections/") + file);
}

// A span tree as styled text: texts escaped, link spans as anchors in their colour.
void AppendStyled(const core::localization::TextSpan& span, bool terms_focused,
                  bool privacy_focused, QString& out) {
  if (span.link.isEmpty()) {
    out += span.text.toHtmlEscaped();
  } else {
    // Any link other than the terms one follows the privacy focus flag.
    const bool focused = span.link == kTermsId ? terms_focused : privacy_focused;
    // The three values go into one `arg` call, so a "%1" inside a text is not substituted again. A
    // focused terms span "Terms" becomes an anchor to "warp-terms-of-service" with the text in
    // #2e7d32.
    out += QString("<a href=\"%1\"><font color=\"%2\">%3</font></a>")
               .arg(span.link, focused ? "#2e7d32" : "#1565c0", span.text.toHtmlEscaped());
  }
  // Children are appended after their parent's text and outside its anchor, which is closed by
  // now; a child that needs a link must carry its own.
  for (const auto& child : span.children) AppendStyled(child, terms_focused, privacy_focused, out);
}

}  // namespace

void SetUpSettingsScreens(SettingsScreensServices services) {
  // Bound before the pages are registered, so a page opened through the registry finds its rows in
  // place.
  SettingsScreens::Instance()->Bind(std::move(services));
  auto* pages = core::router::adaptive_layout::PageRegistry::Instance();
  for (const char* page : {"GeneralPage", "RouteOptionsPage", "DnsOptionsPage",
                           "InboundOptionsPage", "TlsTricksPage", "WarpOptionsPage"}) {
    // The page name doubles as the file name: "DnsOptionsPage" loads "DnsOptionsPage.qml" from the
    // module's resource folder.
    pages->registerPage(page, ComponentUrl((std::string(page) + ".qml").c_str()));
  }
  DialogNotifier::Instance()->registerComponent("warpLicense",
                                                ComponentUrl("WarpLicenseDialog.qml"));
}

SettingsScreens* SettingsScreens::Instance() {
  // Created on first use and not deleted here, so its destructor does not run during static
  // teardown.
  static auto* instance = new SettingsScreens(nullptr);
  return instance;
}

SettingsScreens* SettingsScreens::create(QQmlEngine*, QJSEngine*) {
  // Without this the QML engine would own the object returned from `create` and delete it with
  // itself, while `Instance` kept handing out the same pointer.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

SettingsScreens::~SettingsScreens() = default;

void SettingsScreens::Bind(SettingsScreensServices services) {
  // Listeners and rows refer to the old services, so they go before `services_` is replaced.
  subscriptions_.clear();
  rows_.clear();
  // A running generation is a coroutine on the notifier object and resumes there, so the object is
  // kept until a later bind or screen opening finds it idle.
  if (!warpLoading()) {
    QObject::disconnect(warp_changed_);
    warp_.reset();
  }
  services_ = std::move(services);
  // Without options the table stays empty: subtitles read as blank, flags as false and rows as
  // disabled.
  if (services_.options) BuildRows();
  Changed();
}

void SettingsScreens::BindAutoStart(auto_start::AutoStartNotifier* auto_start) {
  // Works on a copy because `Bind` replaces `services_`. The whole table is rebuilt, since the
  // auto-start row exists only when its notifier is set.
  SettingsScreensServices services = services_;
  services.auto_start = auto_start;
  Bind(std::move(services));
}

void SettingsScreens::Changed() {
  // Raised before the signal, so a handler that reads the revision gets the new number.
  ++revision_;
  emit changed();
}

std::shared_ptr<const core::localization::Translations> SettingsScreens::Texts() const {
  // The provider is asked on each call, so texts follow a change of language. A missing provider
  // or a null answer falls back to one shared English set.
  if (services_.translations) {
    if (auto texts = services_.translations()) return texts;
  }
  static const auto english = core::localization::Translations::CreateEnglish();
  return english;
}

QString SettingsScreens::Title(std::u16string_view key) const { return TextOf(*Texts(), key); }

DialogNotifier& SettingsScreens::Dialogs() const {
  return services_.dialogs ? *services_.dialogs : *DialogNotifier::Instance();
}

template <class T, class P>
void SettingsScreens::Watch(data::Option<T, P>& option) {
  using Subscription = typename data::Option<T, P>::Subscription;
  // Subscription types differ with the option's type, so they are kept as shared pointers in one
  // list, which the next `Bind` clears.
  subscriptions_.push_back(
      std::make_shared<Subscription>(option.Listen([this](const T&) { Changed(); })));
}

template <class T, class P>
void SettingsScreens::AddChoice(const QString& key, data::Option<T, P>& option,
                                std::u16string_view title, std::vector<T> choices,
                                std::function<QString(const T&)> present, bool show_flag,
                                std::function<void(const T&)> on_changed) {
  Watch(option);
  Row row;
  // Captures the option by reference and reads it on each call, so the row shows the current value
  // without being rebuilt.
  row.subtitle = [&option, present] { return present(option.Read()); };
  // `title` is kept as a view, so callers must pass text that lives as long as the row, such as a
  // literal. It is translated at the tap, not when the row is built.
  row.tap = [this, &option, title, choices = std::move(choices), present, show_flag,
             on_changed]() {
    // A new widget is built for each tap with its own copy of the choices, so the row can be
    // tapped again.
    ChoicePreferenceWidget<T, P> widget{&option,   true,    choices, Title(title),
                                        show_flag, QString(), present, on_changed};
    return TapWidget(std::move(widget), &Dialogs());
  };
  rows_.insert(key, std::move(row));
}

template <class T, class P>
void SettingsScreens::AddInput(const QString& key, data::Option<T, P>& option,
                               std::u16string_view title, std::function<QString(const T&)> present,
                               std::function<std::optional<T>(const QString&)> conversion,
                               std::function<std::optional<QString>(const T&)> input_text,
                               std::function<bool(const QString&)> validator, bool digits_only) {
  Watch(option);
  Row row;
  row.subtitle = [&option, present]() -> QString {
    // With no `present`, the value is shown through `PlainText` if an overload takes its type,
    // which is checked at compile time; otherwise the subtitle is blank. Port rows take the
    // `PlainText` way.
    if (present) return present(option.Read());
    if constexpr (requires(const T& value) { widget::PlainText(value); }) {
      return widget::PlainText(option.Read());
    } else {
      return QString();
    }
  };
  row.tap = [this, &option, title, present, conversion, input_text, validator, digits_only]() {
    // `input_text`, `validator` and `conversion` may be empty functions and are handed to the
    // widget as they are.
    ValuePreferenceWidget<T, P> widget{&option,     true,      Title(title), present, input_text,
                                       validator,   conversion, digits_only, QString()};
    return TapWidget(std::move(widget), &Dialogs());
  };
  rows_.insert(key, std::move(row));
}

void SettingsScreens::AddSwitch(const QString& key, data::Option<bool>& option,
                                std::function<bool()> enabled) {
  Watch(option);
  Row row;
  row.flag = [&option] { return option.Read(); };
  // An empty function means the row is enabled without condition, as `enabled` reads it.
  row.enabled = std::move(enabled);
  row.set_flag = [&option](bool value) {
    option.Notifier().Update(value);
    return Done();
  };
  rows_.insert(key, std::move(row));
}

void SettingsScreens::AddPort(const QString& key, data::Option<int64_t>& option,
                              std::u16string_view title) {
  // The template arguments are spelled out because neither `{}` nor a lambda lets the compiler
  // deduce the type inside a `std::function` parameter.
  AddInput<int64_t, int64_t>(
      key, option, title, {}, [](const QString& text) { return widget::ParseWholeNumber(text); },
      {}, [](const QString& text) { return core::preferences::IsPort(text); }, true);
}

void SettingsScreens::AddRange(const QString& key, data::Option<OptionalRange, QString>& option,
                               std::u16string_view title, bool allow_empty, bool plain_subtitle) {
  std::function<QString(const OptionalRange&)> present;
  // Affects the subtitle only. The input field gets `Format` text in both cases, the form that
  // `TryParse` is given back, and not the translated wording.
  if (plain_subtitle) {
    present = [](const OptionalRange& range) { return QString::fromStdString(range.Format()); };
  } else {
    present = [this](const OptionalRange& range) { return Present(range, *Texts()); };
  }
  AddInput<OptionalRange, QString>(
      key, option, title, present,
      [allow_empty](const QString& text) {
        return OptionalRange::TryParse(text.toStdString(), allow_empty);
      },
      [](const OptionalRange& range) {
        return std::optional<QString>(QString::fromStdString(range.Format()));
      });
}

bool SettingsScreens::FragmentOn() const {
  // Checks for null options first, so the answer is false, not a crash, when none are bound.
  return services_.options && services_.options->enableTlsFragment().Read();
}

bool SettingsScreens::WarpOn() const {
  return services_.options && services_.options->enableWarp().Read();
}

void SettingsScreens::BuildRows() {
  // `Bind` calls this only with options set and the table empty. The lambdas below keep references
  // to single options, not to the services struct.
  data::ConfigOptions& o = *services_.options;
  using model::LogLevel;
  using model::Region;

  // General.
  if (core::preferences::Preferences* p = services_.preferences) {
    // These rows exist only when preferences were supplied; without them the keys are unknown and
    // `enabled` answers false.
    for (auto [key, option] : {std::pair{"auto-check-ip", &p->autoCheckIp()},
                               std::pair{"silent-start", &p->silentStart()}}) {
      AddSwitch(key, *option);
    }
    auto& disable_limit = p->disableMemoryLimit();
    Watch(disable_limit);
    Row memory;
    // The option stores the opposite of what the row shows: a stored true reads as off, and
    // switching the row on writes false.
    memory.flag = [&disable_limit] { return !disable_limit.Read(); };
    memory.set_flag = [&disable_limit](bool value) {
      disable_limit.Notifier().Update(!value);
      return Done();
    };
    rows_.insert("memory-limit", std::move(memory));
  }
  if (services_.debug_mode) {
    Row debug;
    // No listener is added for this row; the `Changed` call at the end of `SetFlag` refreshes it.
    debug.flag = [this] { return services_.debug_mode->state(); };
    debug.set_flag = [this](bool value) { return SwitchDebugMode(value); };
    rows_.insert("debug-mode", std::move(debug));
  }
  if (auto_start::AutoStartNotifier* start = services_.auto_start) {
    // The connection lives on the heap behind a deleter that disconnects and then frees it, so
    // clearing `subscriptions_` ends it together with the option listeners.
    subscriptions_.push_back(std::shared_ptr<void>(
        new QMetaObject::Connection(QObject::connect(
            start, &auto_start::AutoStartNotifier::enabledChanged, this, [this] { Changed(); })),
        [](void* c) {
          QObject::disconnect(*static_cast<QMetaObject::Connection*>(c));
          delete static_cast<QMetaObject::Connection*>(c);
        }));
    Row row;
    row.flag = [start] { return start->enabled(); };
    // The result of the call is discarded; the row shows the outcome once `enabledChanged` fires.
    row.set_flag = [start](bool value) {
      (void)(value ? start->Enable() : start->Disable());
      return Done();
    };
    rows_.insert("auto-start", std::move(row));
  }
  AddChoice<LogLevel, QString>(
      "log-level", o.logLevel(), u"pages.settings.general.logLevel",
      {LogLevel::kTrace, LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn},
      [](const LogLevel& level) { return PresentLogLevel(level); });
  AddInput<QString, QString>("connection-test-url", o.connectionTestUrl(),
                             u"pages.settings.general.connectionTestUrl");
  {
    auto& interval = o.urlTestInterval();
    Watch(interval);
    Row row;
    row.subtitle = [&interval] { return ApproximateTime(interval.Read()); };
    // The dialog is opened by a member coroutine because this row uses a slider in place of a
    // choice or text widget.
    row.tap = [this] { return ChooseUrlTestInterval(); };
    rows_.insert("url-test-interval", std::move(row));
  }
  AddPort("clash-api-port", o.clashApiPort(), u"pages.settings.general.clashApiPort");
  AddSwitch("use-xray-core-when-possible", o.useXrayCoreWhenPossible());

  // Inbound.
  AddChoice<model::ServiceMode, QString>(
      "windows-beta-service-mode-v1", o.serviceMode(), u"pages.settings.inbound.serviceMode",
      {model::kServiceModeChoices.begin(), model::kServiceModeChoices.end()},
      [this](const model::ServiceMode& mode) { return Present(mode, *Texts()); });
  AddSwitch("strict-route", o.strictRoute());
  AddChoice<model::TunImplementation, QString>(
      "tun-implementation", o.tunImplementation(), u"pages.settings.inbound.tunImplementation",
      {model::TunImplementation::kMixed, model::TunImplementation::kSystem,
       model::TunImplementation::kGvisor},
      [](const model::TunImplementation& value) { return widget::PlainText(value); });
  AddPort("mixed-port", o.mixedPort(), u"pages.settings.inbound.mixedPort");
  AddPort("direct-port", o.directPort(), u"pages.settings.inbound.directPort");
  {
    auto& lan = o.allowConnectionFromLan();
    Watch(lan);
    Row row;
    row.flag = [&lan] { return lan.Read(); };
    // Goes through `ShareOnLan` instead of a plain write, so switching on can also show the QR
    // code.
    row.set_flag = [this](bool value) { return ShareOnLan(value); };
    rows_.insert("allow-connection-from-lan", std::move(row));
  }

  // Routing.
  AddChoice<Region, QString>(
      "region", o.region(), u"pages.settings.routing.region",
      {Region::kIr, Region::kCn, Region::kRu, Region::kAf, Region::kId, Region::kTr, Region::kBr,
       Region::kOther},
      [this](const Region& region) { return Present(region, *Texts()); }, /*show_flag=*/true,
      [&o](const Region&) { o.directDnsAddress().Notifier().Reset(); });
  AddChoice<model::BalancerStrategy, QString>(
      "balancer-strategy", o.balancerStrategy(), u"pages.settings.routing.balancerStrategy.title",
      {model::BalancerStrategy::kRoundRobin, model::BalancerStrategy::kConsistentHash,
       model::BalancerStrategy::kStickySession},
      [this](const model::BalancerStrategy& value) { return Present(value, *Texts()); });
  AddSwitch("block-ads", o.blockAds());
  AddSwitch("bypass-lan", o.bypassLan());
  AddSwitch("resolve-destination", o.resolveDestination());
  AddChoice<model::IPv6Mode, QString>(
      "ipv6-mode", o.ipv6Mode(), u"pages.settings.routing.ipv6Route",
      {model::IPv6Mode::kDisable, model::IPv6Mode::kEnable, model::IPv6Mode::kPrefer,
       model::IPv6Mode::kOnly},
      [this](const model::IPv6Mode& value) { return Present(value, *Texts()); });

  // DNS.
  const std::vector<model::DomainStrategy> strategies = {
      model::DomainStrategy::kAuto, model::DomainStrategy::kPreferIpv6,
      model::DomainStrategy::kPreferIpv4, model::DomainStrategy::kIpv4Only,
      model::DomainStrategy::kIpv6Only};
  // Used by both the remote and the direct strategy rows. Each copies the lambda, which fetches
  // the texts when it is called.
  auto present_strategy = [this](const model::DomainStrategy& value) {
    return Present(value, *Texts());
  };
  AddInput<QString, QString>("remote-dns-address", o.remoteDnsAddress(),
                             u"pages.settings.dns.remoteDns");
  AddChoice<model::DomainStrategy, QString>("remote-dns-domain-strategy",
                                            o.remoteDnsDomainStrategy(),
                                            u"pages.settings.dns.remoteDnsDomainStrategy",
                                            strategies, present_strategy);
  AddSwitch("enable-fake-dns", o.enableFakeDns());
  AddInput<QString, QString>("direct-dns-address", o.directDnsAddress(),
                             u"pages.settings.dns.directDns");
  AddChoice<model::DomainStrategy, QString>("direct-dns-domain-strategy",
                                            o.directDnsDomainStrategy(),
                                            u"pages.settings.dns.directDnsDomainStrategy",
                                            strategies, present_strategy);

  // TLS tricks.
  AddSwitch("enable-tls-fragment", o.enableTlsFragment());
  AddChoice<QString, QString>(
      "fragment-packets", o.fragmentPackets(), u"pages.settings.tlsTricks.packets",
      {"tlshello", "1-1", "1-2", "1-3", "1-4", "1-5"},
      [this](const QString& packets) { return PresentFragmentPackets(packets, *Texts()); });
  AddRange("tls-fragment-size", o.tlsFragmentSize(), u"pages.settings.tlsTricks.size", false);
  AddRange("tls-fragment-sleep", o.tlsFragmentSleep(), u"pages.settings.tlsTricks.sleep", false);
  // The row key is what pages ask for and need not match the option's name. This switch does not
  // depend on TLS fragmentation, unlike the two below.
  AddSwitch("force-hysteria2-obfs", o.enableHysteria2Obfs());
  AddSwitch("enable-tls-mixed-sni-case", o.enableTlsMixedSniCase(), [this] { return FragmentOn(); });
  AddSwitch("enable-tls-padding", o.enableTlsPadding(), [this] { return FragmentOn(); });
  AddRange("tls-padding-size", o.tlsPaddingSize(), u"pages.settings.tlsTricks.padding.size", false,
           /*plain_subtitle=*/true);
  // `AddChoice` and `AddRange` take no enabled condition, so it is attached here. This must follow
  // the inserts: `[]` on a missing key creates an empty row, and a later insert would replace it
  // and drop the condition.
  for (const char* key : {"fragment-packets", "tls-fragment-size", "tls-fragment-sleep",
                          "tls-padding-size"}) {
    rows_[key].enabled = [this] { return FragmentOn(); };
  }

  // WARP.
  {
    auto& warp = o.enableWarp();
    Watch(warp);
    Row row;
    row.flag = [&warp] { return warp.Read(); };
    row.set_flag = [this](bool value) { return SwitchWarp(value); };
    rows_.insert("enable-warp", std::move(row));
    Row generate;
    // Also off while a generation runs, so the button is locked until the notifier leaves the
    // loading state.
    generate.enabled = [this] { return WarpOn() && !warpLoading(); };
    generate.subtitle = [this] {
      // Blank while WARP is off, before a notifier exists, and during loading; text appears only
      // for a failed state. `subtitleIsError` relies on this.
      if (WarpOn() && warp_ && warp_->failed()) {
        return Title(u"pages.settings.warp.missingConfig");
      }
      return QString();
    };
    generate.tap = [this] { return GenerateWarp(); };
    rows_.insert("generate-warp", std::move(generate));
  }
  AddChoice<model::WarpDetourMode, QString>(
      "warp-detour-mode", o.warpDetourMode(), u"pages.settings.warp.detourMode",
      {model::WarpDetourMode::kProxyOverWarp, model::WarpDetourMode::kWarpOverProxy},
      [this](const model::WarpDetourMode& value) { return Present(value, *Texts()); });
  // The key is the user's own secret: never shown in clear.
  AddInput<QString, QString>(
      "warp-license-key", o.warpLicenseKey(), u"pages.settings.warp.licenseKey",
      [this](const QString& key) { return MaskedLicenseKey(key, *Texts()); });
  AddInput<QString, QString>("warp-clean-ip", o.warpCleanIp(), u"pages.settings.warp.cleanIp");
  AddPort("warp-port", o.warpPort(), u"pages.settings.warp.port");
  // True is passed on to `TryParse` as its allow-empty argument, as for the other two noise
  // ranges; the TLS ranges pass false.
  AddRange("warp-noise", o.warpNoise(), u"pages.settings.warp.noise.count", true);
  AddInput<QString, QString>("warp-noise-mode", o.warpNoiseMode(),
                             u"pages.settings.warp.noise.mode");
  AddRange("warp-noise-size", o.warpNoiseSize(), u"pages.settings.warp.noise.size", true);
  AddRange("warp-noise-delay", o.warpNoiseDelay(), u"pages.settings.warp.noise.delay", true);
  // "enable-warp" is left out because it must stay usable while WARP is off, and "generate-warp"
  // because it has a stricter condition of its own.
  for (const char* key : {"warp-detour-mode", "warp-license-key", "warp-clean-ip", "warp-port",
                          "warp-noise", "warp-noise-mode", "warp-noise-size",
                          "warp-noise-delay"}) {
    rows_[key].enabled = [this] { return WarpOn(); };
  }
}

QString SettingsScreens::subtitle(const QString& key) const {
  // `find` keeps an unknown key from adding a row; it reads as an empty subtitle.
  auto it = rows_.find(key);
  if (it == rows_.end() || !it->subtitle) return QString();
  return it->subtitle();
}

bool SettingsScreens::subtitleIsError(const QString& key) const {
  // The only subtitle this row can have is the missing-configuration text, so a non-empty one
  // means an error.
  return key == "generate-warp" && !subtitle(key).isEmpty();
}

bool SettingsScreens::flag(const QString& key) const {
  auto it = rows_.find(key);
  return it != rows_.end() && it->flag && it->flag();
}

bool SettingsScreens::enabled(const QString& key) const {
  auto it = rows_.find(key);
  if (it == rows_.end()) return false;
  // A row without a condition is enabled, while an unknown key is not.
  return !it->enabled || it->enabled();
}

void SettingsScreens::tap(const QString& key) { core::logger::RunDetached(Tap(key)); }

void SettingsScreens::setFlag(const QString& key, bool value) {
  core::logger::RunDetached(SetFlag(key, value));
}

// The key is taken by value so the coroutine frame owns it and does not depend on the caller's
// string after a suspension.
QCoro::Task<void> SettingsScreens::Tap(QString key) {
  auto it = rows_.find(key);
  if (it == rows_.end() || !it->tap || !enabled(key)) co_return;
  // The callbacks are plain functions that return a task, so the running task does not read the
  // lambda's captures after a `Bind` clears the table. `it` must not be used past this point for
  // the same reason.
  co_await it->tap();
}

QCoro::Task<void> SettingsScreens::SetFlag(QString key, bool value) {
  auto it = rows_.find(key);
  // The condition is tested again here, as it may have changed since the page last read it.
  if (it == rows_.end() || !it->set_flag || !enabled(key)) {
    // A switch that cannot change shows its stored value again.
    Changed();
    co_return;
  }
  co_await it->set_flag(value);
  // Refreshes the page even when the setter left the value alone or its row has no listener.
  Changed();
}

QString SettingsScreens::warpLicenseDescription(bool terms_focused, bool privacy_focused) const {
  const auto t = Texts();
  const auto value = (*t)[u"dialogs.warpLicense.description"];
  const auto* function = std::get_if<core::localization::TextFunction>(&value);
  // A missing entry, or one that is not a function taking the two links, gives an empty
  // description.
  if (!function) return QString();
  auto link = [](const char* id) {
    // Each builder wraps the translated link words in a span tagged with its id, which
    // `AppendStyled` later turns into the anchor target.
    return core::localization::LinkBuilder([id](const QString& text) {
      return core::localization::TextSpan{text, id, {}};
    });
  };
  const auto text = (*function)({{"tos", link(kTermsId)}, {"privacy", link(kPrivacyId)}});
  if (!text) return QString();
  // Escaped like the spans, because the caller gets markup in either case.
  if (const auto* plain = std::get_if<QString>(&*text)) return plain->toHtmlEscaped();
  QString out;
  AppendStyled(std::get<core::localization::RichText>(*text), terms_focused, privacy_focused,
               out);
  return out;
}

QUrl SettingsScreens::warpPageOf(const QString& id) const {
  if (id == kTermsId) return QUrl(QUARN_WARP_TERMS_URL);
  if (id == kPrivacyId) return QUrl(QUARN_WARP_PRIVACY_URL);
  // An unknown id gives an empty URL, which is invalid, so `openWarpPage` does nothing with it.
  return QUrl();
}

void SettingsScreens::openWarpPage(const QString& id) const {
  const QUrl page = warpPageOf(id);
  if (page.isValid()) QDesktopServices::openUrl(page);
}

void SettingsScreens::warpScreenOpened() {
  // Opening the screen again during a generation keeps the running notifier, and with it the
  // loading state.
  if (warpLoading() || !services_.make_warp_option) return;
  QObject::disconnect(warp_changed_);
  // Each opening otherwise makes a new notifier, so the state starts again from the stored account
  // and an earlier log is gone.
  warp_ = services_.make_warp_option();
  if (warp_) {
    warp_changed_ = QObject::connect(warp_.get(), &WarpOptionNotifier::stateChanged, this,
                                     [this] { Changed(); });
  }
  Changed();
}

QCoro::Task<void> SettingsScreens::ChooseUrlTestInterval() {
  auto& interval = services_.options->urlTestInterval();
  widget::SettingsSliderDialog dialog{
      "URL test interval", static_cast<double>(UrlTestSliderStart(interval.Read())),
      [&interval] { interval.Notifier().Reset(); },
      [](double minutes) { return ApproximateTime(UrlTestIntervalOfSlider(minutes)); }};
  std::optional<double> minutes = co_await dialog.Show(Dialogs());
  // No value from the dialog leaves the interval untouched here; the reset callback writes to the
  // option by itself.
  if (minutes) interval.Notifier().Update(UrlTestIntervalOfSlider(*minutes));
}

QCoro::Task<void> SettingsScreens::ShareOnLan(bool enabled) {
  data::ConfigOptions& o = *services_.options;
  // Stored before the address lookup, so sharing stays on even when no address is found and no
  // code can be shown.
  o.allowConnectionFromLan().Notifier().Update(enabled);
  if (!enabled) co_return;
  static const core::wifi_address::SystemWifiAddressSource system;
  const core::wifi_address::WifiAddressSource& wifi = services_.wifi ? *services_.wifi : system;
  const std::optional<QString> address = wifi.WifiIpv4Address();
  if (!address) co_return;
  // The link takes the mixed port as it is now; changing that port later does not update a code
  // already shown.
  const LanShareLink link = LanShareLinkOf(*address, o.mixedPort().Read());
  co_await Dialogs().ShowQrCode(link.qr_text, link.caption);
}

QCoro::Task<void> SettingsScreens::SwitchDebugMode(bool enabled) {
  if (enabled) {
    // The message is awaited first, so debug mode turns on only after the dialog closes. Turning
    // it off takes effect at once.
    co_await Dialogs().ShowOk("Debug mode", Title(u"pages.settings.general.debugModeMsg"));
  }
  services_.debug_mode->Update(enabled);
}

QCoro::Task<void> SettingsScreens::SwitchWarp(bool enabled) {
  // Written before generating, so WARP stays on if the generation fails and the "generate-warp"
  // row can show the error and be tapped again.
  services_.options->enableWarp().Notifier().Update(enabled);
  if (enabled) co_await GenerateWarp();
}

QCoro::Task<void> SettingsScreens::GenerateWarp() {
  // Switching on may happen with no notifier yet, so one is made here. Without a factory `warp_`
  // stays null and nothing is generated.
  if (!warp_) warpScreenOpened();
  // While this waits, the loading state keeps `Bind` and `warpScreenOpened` from replacing the
  // notifier. If a generation is already running, the call returns at once.
  if (warp_) co_await warp_->GenWarps(true);
}

}  // namespace app::features::settings::overview::sections
