import QtQuick
import QtQuick.Controls

// Fills the rest of a page with a centred progress indicator.
Item {
    implicitHeight: indicator.implicitHeight * 3

    BusyIndicator {
        id: indicator
        anchors.centerIn: parent
        running: parent.visible
    }
}
