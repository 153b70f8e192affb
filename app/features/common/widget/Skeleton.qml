import QtQuick

// A small placeholder block in a faint colour.
Rectangle {
    implicitWidth: 48
    implicitHeight: 12
    radius: 4
    color: Qt.rgba(0.5, 0.5, 0.5, 0.18)
}
