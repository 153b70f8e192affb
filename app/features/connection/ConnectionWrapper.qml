import QtQuick
import QuarnVPN.Connection

// The connection wrapper of the root: it draws nothing and follows the connection's state for
// as long as the root exists, so the connection side runs from the first screen on.
Item {
    objectName: "connectionWrapper"
    readonly property bool bound: Connection.bound
    readonly property string connectionState: Connection.state
    readonly property bool serviceRunning: Connection.serviceRunning
}
