#include "app/core/localization/qml/tr.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLibraryInfo>

#include <vector>

#include "app/core/localization/locale_preferences.h"
#include "app/core/localization/qml/generated/facades.h"
#include "app/core/localization/qml/qml_values.h"
#include "app/core/localization/translations.h"
#include "app/core/logger/logger_controller.h"

namespace app::core::localization::qml {
namespace {

struct Binding {
  QPointer<LocalePreferences> preferences;
  QPointer<TranslationsProvider> provider;
  std::vector<Tr*> live;  // the `Tr`s that exist, which a later binding moves over
};

Binding& RunBinding() {
  static Binding binding;
  return binding;
}

// Keeps a root alive for as long as its node objects exist.
class RootHolder : public QObject {
 public:
  RootHolder(std::shared_ptr<const Translations> root, QObject* parent)
      : QObject(parent), root_(std::move(root)) {}
  const Translations& root() const { return *root_; }

 private:
  std::shared_ptr<const Translations> root_;
};

// A locale state of its own, for a `Tr` made before start-up binds the run's.
class OwnState : public QObject {
 public:
  OwnState()
      : preferences_(std::make_shared<InMemoryStringPreferences>(), this),
        provider_(&preferences_, this) {}
  LocalePreferences preferences_;
  TranslationsProvider provider_;
};

}  // namespace

void InstallFontSubstitutions() {
  QFont::insertSubstitution(QStringLiteral("Shabnam"), QStringLiteral("Nazli"));
  // "Emoji" is the family of every text outside Persian: the system's text font draws the
  // letters and the colour-emoji font only what that font lacks (its own spaces are wide). The
  // system font is taken as the family fontconfig resolves it to ("Sans Serif" is only an alias).
  if (!QFont::substitutes(QStringLiteral("Emoji"))
           .contains(QStringLiteral("Noto Color Emoji"), Qt::CaseInsensitive)) {
    const QString text_font =
        QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    QFont::insertSubstitutions(QStringLiteral("Emoji"),
                               {text_font, QStringLiteral("Noto Color Emoji")});
  }
}

void QtTranslations::Apply(AppLocale locale) {
  if (translator_) QCoreApplication::removeTranslator(translator_.get());
  translator_ = std::make_unique<QTranslator>();
  loaded_ = translator_->load(ToQLocale(locale), QStringLiteral("qtbase"), QStringLiteral("_"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (loaded_) QCoreApplication::installTranslator(translator_.get());
}

Tr::Tr(QObject* parent) : QObject(parent) {
  InstallFontSubstitutions();
  Binding& binding = RunBinding();
  binding.live.push_back(this);
  if (binding.provider && binding.preferences) {
    Attach(binding.preferences, binding.provider);
  } else {
    auto state = std::make_unique<OwnState>();
    Attach(&state->preferences_, &state->provider_);
    own_state_ = std::move(state);
  }
}

Tr::~Tr() {
  std::erase(RunBinding().live, this);
  // The node objects go before the state they read.
  delete holder_;
  holder_ = nullptr;
}

void Tr::Bind(LocalePreferences* preferences, TranslationsProvider* provider) {
  Binding& binding = RunBinding();
  binding.preferences = preferences;
  binding.provider = provider;
  if (!preferences || !provider) return;
  // A `Tr` the screens made before start-up got this far moves from its own state to the run's.
  for (Tr* tr : binding.live) {
    if (!tr->own_state_) continue;
    if (tr->provider_) disconnect(tr->provider_, nullptr, tr, nullptr);
    tr->Attach(preferences, provider);
    tr->own_state_.release()->deleteLater();
  }
}

void Tr::Attach(LocalePreferences* preferences, TranslationsProvider* provider) {
  preferences_ = preferences;
  provider_ = provider;
  connect(provider, &TranslationsProvider::rootChanged, this, &Tr::Refresh);
  Refresh();
}

void Tr::Refresh() {
  std::shared_ptr<const Translations> root = provider_ ? provider_->root() : nullptr;
  if (!root) return;
  // The direction goes first: the new root's texts are handed out for it.
  AppLocale locale = provider_->locale();
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    app->setLayoutDirection(LayoutDirectionFor(locale));
  }
  QObject* old = holder_;
  auto* holder = new RootHolder(root, this);
  root_ = new TrGroupsNode(&holder->root(), holder);
  holder_ = holder;
  QLocale::setDefault(ToQLocale(locale));
  qt_translations_.Apply(locale);
  emit rootChanged();
  // Bindings have moved to the new root; the old one goes once the event loop is back.
  if (old) old->deleteLater();
}

QObject* Tr::root() const { return root_; }

QString Tr::locale() const {
  std::string_view name = AppLocaleName(provider_ ? provider_->locale() : AppLocale::kEn);
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

Qt::LayoutDirection Tr::layoutDirection() const {
  return LayoutDirectionFor(provider_ ? provider_->locale() : AppLocale::kEn);
}

QString Tr::fontFamily() const {
  return FontFamilyFor(preferences_ ? preferences_->state() : AppLocale::kEn);
}

QStringList Tr::localeNames() const {
  QStringList names;
  for (AppLocale locale : AppLocaleUtils::Instance().values()) names << localeName(locale);
  return names;
}

bool Tr::setLocale(const QString& name) {
  std::optional<AppLocale> locale = AppLocaleFromName(name);
  if (!locale || !preferences_) return false;
  logger::RunDetached([](QPointer<LocalePreferences> p, AppLocale l) -> QCoro::Task<void> {
    if (p) co_await p->changeLocale(l);
  }(preferences_, *locale));
  return true;
}

QVariant Tr::lookup(const QString& key) const {
  // The root the screens show, which stays until the provider's next one is built.
  if (!holder_) return {};
  TextValue value = static_cast<const RootHolder*>(holder_)->root()[key];
  if (const auto* text = std::get_if<QString>(&value)) return ForDisplay(*text);
  return {};
}

}  // namespace app::core::localization::qml
