import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Settings.Sections

// A switch row of one setting: the title (and a subtitle where given) and a switch showing the
// stored value. A change stores the new value at once; a row that cannot change shows its value
// with the switch disabled.
ItemDelegate {
    id: row
    property string optionKey
    property string title
    property string subtitle: ""
    readonly property bool changeable: SettingsScreens.revision >= 0 && SettingsScreens.enabled(optionKey)
    readonly property bool value: SettingsScreens.revision >= 0 && SettingsScreens.flag(optionKey)

    objectName: "row_" + optionKey
    width: parent ? parent.width : implicitWidth
    onClicked: if (changeable) SettingsScreens.setFlag(optionKey, !value)

    contentItem: RowLayout {
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                horizontalAlignment: Text.AlignLeft
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                opacity: 0.7
                font.pixelSize: 12
            }
        }
        Switch {
            objectName: "switch_" + row.optionKey
            enabled: row.changeable
            checked: row.value
            onToggled: {
                SettingsScreens.setFlag(row.optionKey, checked)
                checked = Qt.binding(() => row.value)
            }
        }
    }
}
