import QtQuick
import QtQuick.Controls
import QuarnVPN.Theme

// The delay of the server in use: a pulsing placeholder while it is being tested, "Timeout" in
// the error colour above 65000 ms, else the delay in ms. A tap starts a delay test.
AbstractButton {
    id: root
    objectName: "home_delay_indicator"

    property string kind: "testing"
    property string valueText: ""
    property string accessibleName: ""

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 32
    Accessible.name: accessibleName

    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(0.5, 0.5, 0.5, root.hovered ? 0.2 : 0.12)
    }
    contentItem: Row {
        id: row
        spacing: 6
        leftPadding: 8
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: "\u25F7"
            font.pixelSize: 14
        }
        Rectangle {
            objectName: "home_delay_testing"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.kind === "testing"
            width: 36
            height: 10
            radius: 5
            color: Qt.rgba(0.5, 0.5, 0.5, 0.5)
            SequentialAnimation on opacity {
                running: root.kind === "testing" && root.visible
                loops: Animation.Infinite
                NumberAnimation { from: 1; to: 0.3; duration: 600 }
                NumberAnimation { from: 0.3; to: 1; duration: 600 }
            }
        }
        Label {
            objectName: "home_delay_value"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.kind !== "testing"
            text: root.valueText
            textFormat: Text.PlainText
            font.bold: true
            color: root.kind === "timeout" ? Theme.error : palette.windowText
        }
    }
}
