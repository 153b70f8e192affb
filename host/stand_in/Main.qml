// The application's root until the shell's own lands at the same resource URL: a hidden window
// that says its interface is built.
import QtQuick
import QtQuick.Window

Window {
    id: root
    title: "QuarnVPN"
    visible: false
    x: 10
    y: 10
    width: 1280
    height: 720
    color: "#20242c"

    // Read by the host's close handling: a close before the interface is built hides the window.
    property bool interfaceBuilt: true

    Text {
        anchors.centerIn: parent
        text: "QuarnVPN"
        color: "#e8eaf0"
        font.pixelSize: 28
    }
}
