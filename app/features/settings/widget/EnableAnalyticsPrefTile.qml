import QtQuick

// Analytics cannot be changed from the interface: an empty element that takes no room.
Item {
    objectName: "enableAnalyticsPrefTile"
    width: 0
    height: 0
    implicitWidth: 0
    implicitHeight: 0
    visible: false
}
