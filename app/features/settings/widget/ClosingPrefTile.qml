import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget

// What closing the window does: the shell's close-action picker, stored in "action_at_close".
PreferenceTile {
    id: tile
    objectName: "closingPrefTile"
    readonly property var texts: ({ ask: "dialogs.windowClosing.askEachTime", hide: "common.hide",
                                    exit: "common.exit" })
    iconName: "logout"
    title: Tr.lookup("pages.settings.general.actionAtClosing")
    subtitle: Tr.lookup(texts[ClosingActionPreference.action] || texts.ask)
    onTapped: DialogNotifier.show("actionAtClosing", { current: ClosingActionPreference.action },
                                  (action) => {
        if (action !== undefined) ClosingActionPreference.action = action
    })
}
