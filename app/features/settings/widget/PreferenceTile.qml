import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A list row of one preference: icon, title and the current value underneath. A disabled row
// is dimmed and ignores taps.
ItemDelegate {
    id: tile
    property string title: ""
    property string subtitle: ""
    property string iconName: ""
    signal tapped()

    width: parent ? parent.width : implicitWidth
    opacity: enabled ? 1 : 0.5
    onClicked: tapped()
    Keys.onPressed: (event) => {
        if (event.isAutoRepeat || !PreferenceRules.isSelectKey(event.key) ||
                event.key === Qt.Key_Tab) {
            return
        }
        tile.tapped()
        event.accepted = true
    }

    contentItem: RowLayout {
        spacing: 16
        Label {
            objectName: "tileIcon"
            text: tile.iconName
            visible: false
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "tileTitle"
                Layout.fillWidth: true
                // Explicit, so that a mirrored layout puts it at the right edge whatever the
                // text's own direction.
                horizontalAlignment: Text.AlignLeft
                text: tile.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
            Label {
                objectName: "tileSubtitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: tile.subtitle
                textFormat: Text.PlainText
                opacity: 0.7
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
    }
}
