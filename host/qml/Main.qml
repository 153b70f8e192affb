// The application's window: the shell's root (QuarnVPN.App) inside it, loaded once start-up has
// bound the shell's services (the host sets `shellReady` in the window step).
import QtQuick
import QtQuick.Window
import QuarnVPN.App
import QuarnVPN.Connection
import QuarnVPN.Stats
import QuarnVPN.Theme

Window {
    id: root
    title: "QuarnVPN"
    visible: false
    x: 10
    y: 10
    width: 1280
    height: 720
    color: Theme.background

    property bool shellReady: false
    // Read by the host's close handling: a close before the interface is built hides the window.
    readonly property bool interfaceBuilt: shell.status === Loader.Ready

    Loader {
        id: shell
        objectName: "shellLoader"
        anchors.fill: parent
        active: root.shellReady
        focus: true
        sourceComponent: Component { App {} }
    }
    // The root's connection wrapper, which keeps the connection side followed for the run.
    Binding {
        target: shell.item
        property: "connectionWrapper"
        value: Component { ConnectionWrapper {} }
        when: shell.item !== null
    }
    // The statistics panel at the bottom of the desktop rail.
    Binding {
        target: shell.item
        property: "statisticsPanel"
        value: Component { SideBarStatsOverview {} }
        when: shell.item !== null
    }
}
