import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The information panel of a server: its label-value rows (bold labels on the left, selectable
// values on the right); the location's value is underlined and opens the map at that point.
ScrollView {
    id: panel

    // [{label, value, location}]
    property var rows: []
    property string mapUrl

    contentWidth: availableWidth

    ColumnLayout {
        width: panel.availableWidth
        spacing: 6
        Repeater {
            model: panel.rows
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                Label {
                    text: modelData.label
                    textFormat: Text.PlainText
                    font.bold: true
                }
                TextEdit {
                    objectName: "infoValue"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignRight
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: modelData.value
                    color: panel.palette.text
                    font.underline: modelData.location
                    MouseArea {
                        anchors.fill: parent
                        enabled: modelData.location && panel.mapUrl !== ""
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.IBeamCursor
                        onClicked: Qt.openUrlExternally(panel.mapUrl)
                    }
                }
            }
        }
    }
}
