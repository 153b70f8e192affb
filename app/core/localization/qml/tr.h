#pragma once

// `Tr`, the localisation tree as QML sees it: `Tr.root.pages.settings.title`. Its root follows
// the current locale; with it go the reading direction (right to left for Arabic and Persian),
// the themes' font family ("Shabnam" for Persian, "Emoji" otherwise) and Qt's own translations
// of its standard controls.
//
// Texts of the tree, and whatever outside data a screen puts into them (profile names, regions),
// are shown with `Text.PlainText`: a text that looks like markup is never rendered as such.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QVariant>

#include <memory>

#include "app/core/localization/app_locale.h"

namespace app::core::localization {
class LocalePreferences;
class TranslationsProvider;
}  // namespace app::core::localization

namespace app::core::localization::qml {

class TrGroupsNode;

// Maps the themes' families onto installed fonts: "Shabnam" onto the Persian font, "Emoji" onto
// Noto Color Emoji.
void InstallFontSubstitutions();

// Qt's own translations of its standard controls for one locale, installed on the application.
class QtTranslations {
 public:
  void Apply(AppLocale locale);
  bool loaded() const { return loaded_; }

 private:
  std::unique_ptr<QTranslator> translator_;
  bool loaded_ = false;
};

class Tr : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QObject* root READ root NOTIFY rootChanged)
  Q_PROPERTY(QString locale READ locale NOTIFY rootChanged)
  Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY rootChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY rootChanged)
  Q_PROPERTY(QStringList localeNames READ localeNames CONSTANT)

 public:
  explicit Tr(QObject* parent = nullptr);
  ~Tr() override;

  // The locale state and provider of the run; until start-up binds them, each `Tr` keeps an
  // English state of its own in memory, and moves to the run's state when they are bound.
  static void Bind(LocalePreferences* preferences, TranslationsProvider* provider);

  QObject* root() const;
  QString locale() const;
  Qt::LayoutDirection layoutDirection() const;
  QString fontFamily() const;
  // The display names of the eleven locales, in order.
  QStringList localeNames() const;

  // Changes the locale by its stored name ("fa", "ptBr"); false for a name that is none.
  Q_INVOKABLE bool setLocale(const QString& name);
  // The text of a key, or undefined for a key that is not a plain text.
  Q_INVOKABLE QVariant lookup(const QString& key) const;

 signals:
  void rootChanged();

 private:
  void Attach(LocalePreferences* preferences, TranslationsProvider* provider);
  void Refresh();

  QPointer<LocalePreferences> preferences_;
  QPointer<TranslationsProvider> provider_;
  std::unique_ptr<QObject> own_state_;
  QObject* holder_ = nullptr;  // owns the current root's node objects and keeps the root alive
  TrGroupsNode* root_ = nullptr;
  QtTranslations qt_translations_;
};

}  // namespace app::core::localization::qml
