import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
import QuarnVPN.Localization

// The interface language: the picker lists the eleven locales by their display names; Reset
// chooses English.
PreferenceTile {
    id: tile
    objectName: "localePrefTile"
    readonly property var localeCodes: ["en", "ar", "es", "fa", "fr", "id", "ptBr", "ru", "tr",
                                        "zhCn", "zhTw"]
    iconName: "translate"
    title: Tr.root.pages.settings.general.locale
    subtitle: Tr.localeNames[Math.max(0, localeCodes.indexOf(Tr.locale))]
    QtObject {
        id: actions
        function reset() { Tr.setLocale("en") }
    }
    onTapped: DialogNotifier.show("settingPicker", {
        title: tile.title, options: Tr.localeNames, selectedIndex: localeCodes.indexOf(Tr.locale),
        showFlag: false, actions: actions,
    }, (index) => {
        if (index !== undefined) Tr.setLocale(tile.localeCodes[index])
    })
}
