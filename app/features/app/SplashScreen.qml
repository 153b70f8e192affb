import QtQuick
import QuarnVPN.App

// What start-up shows before the root exists: white, the brand mark centred and the line under
// it. English (United States) only.
Rectangle {
    id: splash
    objectName: "splashScreen"
    color: "white"
    property url mark: AppShell.assetUrl("images/quarnvpn_mark.png")

    Column {
        anchors.centerIn: parent
        spacing: 16
        Image {
            objectName: "splashMark"
            anchors.horizontalCenter: parent.horizontalCenter
            source: splash.mark
            width: 96
            height: 96
            fillMode: Image.PreserveAspectFit
        }
        Text {
            objectName: "splashText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "DNS поверх TLS"
            color: "black"
            font.pixelSize: 16
        }
    }
}
