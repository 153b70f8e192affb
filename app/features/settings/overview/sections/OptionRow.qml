import QtQuick
import QuarnVPN.Settings.Widget
import QuarnVPN.Settings.Sections

// A choice or input row of one setting: its value through the row's presenter as subtitle; a
// tap opens the row's picker, input or slider dialog.
PreferenceTile {
    id: row
    property string optionKey
    objectName: "row_" + optionKey
    subtitle: SettingsScreens.revision >= 0 ? SettingsScreens.subtitle(optionKey) : ""
    enabled: SettingsScreens.revision >= 0 && SettingsScreens.enabled(optionKey)
    onTapped: SettingsScreens.tap(optionKey)
}
