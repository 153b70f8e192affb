import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget

// What closing the window does: the shell's close-action picker, stored in "action_at_close".
PreferenceTile {
    id: tile
    objectName: "closingPrefTile"
    iconName: "logout"
    title: Tr.root.pages.settings.general.actionAtClosing
    subtitle: ClosingActionPreference.action === "hide" ? Tr.root.common.hide
        : ClosingActionPreference.action === "exit" ? Tr.root.common.exit
        : Tr.root.dialogs.windowClosing.askEachTime
    onTapped: DialogNotifier.show("actionAtClosing", { current: ClosingActionPreference.action },
                                  (action) => {
        if (action !== undefined) ClosingActionPreference.action = action
    })
}
