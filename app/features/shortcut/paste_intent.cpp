/*
 * Turns a paste request into the add-profile sheet, filled with the clipboard text read at the
 * moment of the call, provided a dialog host is registered.
 */
#include "app/features/shortcut/paste_intent.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>

#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"

namespace app::features::shortcut {

PasteIntent* PasteIntent::create(QQmlEngine*, QJSEngine*) {
  // One instance serves the whole process. Marking it as owned by C++ keeps a QML engine from
  // deleting it, so a later call still returns a live object.
  static auto* instance = new PasteIntent(nullptr);
  QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

QString PasteIntent::clipboardText() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

bool PasteIntent::invoke() {
  // The root navigator's screen is the dialogs' host: while it is missing the interface is not up.
  if (!core::router::dialog::DialogNotifier::Instance()->host()) return false;
  core::router::bottom_sheets::BottomSheetsNotifier::Instance()->showAddProfile(clipboardText(),
                                                                                false);
  return true;
}

}  // namespace app::features::shortcut
