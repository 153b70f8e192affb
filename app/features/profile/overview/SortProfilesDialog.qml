import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Profiles

// The sort dialog: one row per key; the current key's row carries the arrow of the mode. Tapping
// the current key (or its arrow) flips the mode, another key changes the key and keeps the mode.
// It stays open while the list behind it follows.
Dialog {
    id: dialog
    // The list order being changed.
    required property ProfilesSortNotifier sort

    title: Tr.lookup("dialogs.sortProfiles.title")
    modal: true
    width: Math.min(560, Math.max(280, parent ? parent.width * 0.8 : 280))
    standardButtons: Dialog.NoButton

    readonly property var keys: [
        { by: 0, name: "lastUpdate", icon: "\u21bb", text: Tr.lookup("dialogs.sortProfiles.sort.lastUpdate") },
        { by: 1, name: "name", icon: "A", text: Tr.lookup("dialogs.sortProfiles.sort.name") }
    ]

    function choose(by) {
        if (sort.by === by) sort.toggleMode()
        else sort.changeSort(by)
    }

    contentItem: ColumnLayout {
        spacing: 0
        Repeater {
            model: dialog.keys
            delegate: ItemDelegate {
                id: row
                required property var modelData
                readonly property bool current: dialog.sort.by === modelData.by
                objectName: "sort_" + modelData.name
                Layout.fillWidth: true
                highlighted: current
                onClicked: dialog.choose(modelData.by)
                contentItem: RowLayout {
                    Label { text: row.modelData.icon; textFormat: Text.PlainText }
                    Label {
                        objectName: "sortLabel"
                        text: row.modelData.text
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                    }
                    ToolButton {
                        objectName: "sortArrow"
                        visible: row.current
                        text: "\u2191"
                        rotation: dialog.sort.descending ? 180 : 0
                        Behavior on rotation { NumberAnimation { duration: 100 } }
                        Accessible.name: dialog.sort.descending ? "descending" : "ascending"
                        onClicked: dialog.sort.toggleMode()
                    }
                }
            }
        }
    }
}
