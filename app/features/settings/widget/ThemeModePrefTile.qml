import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Theme

// The theme mode: system, light, dark or black; Reset chooses system.
PreferenceTile {
    id: tile
    objectName: "themeModePrefTile"
    readonly property var modes: ["system", "light", "dark", "black"]
    readonly property var icons: ({ system: "auto-mode", light: "light-mode", dark: "dark-mode",
                                    black: "contrast" })
    function present(mode) { return Tr.root.pages.settings.general.themeModes[mode] }
    iconName: icons[Theme.mode] || "auto-mode"
    title: Tr.root.pages.settings.general.themeMode
    subtitle: present(Theme.mode)
    QtObject {
        id: actions
        function reset() { Theme.mode = "system" }
    }
    onTapped: DialogNotifier.show("settingPicker", {
        title: tile.title, options: modes.map(present), selectedIndex: modes.indexOf(Theme.mode),
        showFlag: false, actions: actions,
    }, (index) => {
        if (index !== undefined) Theme.mode = tile.modes[index]
    })
}
