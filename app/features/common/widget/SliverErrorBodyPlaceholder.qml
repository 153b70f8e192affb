import QtQuick
import QtQuick.Layouts

// Fills the rest of a page with an error icon and the error text, centred vertically.
Item {
    id: root

    required property string errorText

    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        spacing: 8

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "\u26A0"
            font.pixelSize: 32
            color: palette.windowText
        }
        Text {
            objectName: "errorText"
            Layout.alignment: Qt.AlignHCenter
            text: root.errorText
            color: palette.windowText
            wrapMode: Text.Wrap
        }
    }
}
