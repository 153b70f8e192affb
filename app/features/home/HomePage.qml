import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.BottomSheets
import QuarnVPN.Connection
import QuarnVPN.Localization

// The home screen: the title bar with "Add profile", the connect button with the connection's
// status below it, and the last failure. A press toggles the connection; while it changes the
// button takes no press.
Page {
    id: page
    property var params: ({})
    readonly property string connectionState: Connection.state
    readonly property bool changing: connectionState === "Connecting"
                                     || connectionState === "Disconnecting"
                                     || connectionState === "Loading"

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                Layout.fillWidth: true
                leftPadding: 16
                text: "QuarnVPN"
                textFormat: Text.PlainText
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "profile_add_button"
                text: "+"
                font.pixelSize: 22
                Accessible.name: Tr.lookup("pages.profiles.add")
                ToolTip.visible: hovered
                ToolTip.text: Tr.lookup("pages.profiles.add")
                onClicked: BottomSheetsNotifier.showAddProfile()
            }
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 20

        // Drawn as plain shapes: raised controls lose their background under the software
        // scene graph.
        Rectangle {
            id: button
            objectName: "home_connection_button"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 148
            implicitHeight: 148
            radius: width / 2
            readonly property bool enabledNow: Connection.bound && !page.changing
            color: page.connectionState === "Connected" ? "#44A334"
                 : page.changing ? "#B9B067" : "#9E9E9E"
            opacity: enabledNow ? 1.0 : 0.6
            Accessible.role: Accessible.Button
            Accessible.name: status.text
            // The power mark: an open ring and a bar through its gap.
            Rectangle {
                anchors.centerIn: parent
                width: 60
                height: 60
                radius: 30
                color: "transparent"
                border.color: "white"
                border.width: 7
            }
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: parent.height / 2 - 44
                width: 19
                height: 40
                color: button.color
            }
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                y: parent.height / 2 - 40
                width: 7
                height: 38
                radius: 3
                color: "white"
            }
            MouseArea {
                anchors.fill: parent
                enabled: button.enabledNow
                cursorShape: Qt.PointingHandCursor
                onClicked: Connection.toggle(true)
            }
        }
        Label {
            id: status
            objectName: "home_connection_status"
            Layout.alignment: Qt.AlignHCenter
            text: Connection.statusText
            textFormat: Text.PlainText
            font.pixelSize: 18
        }
        Label {
            objectName: "home_connection_failure"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: page.width - 48
            visible: text !== ""
            text: Connection.failureText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#C62828"
        }
    }
}
