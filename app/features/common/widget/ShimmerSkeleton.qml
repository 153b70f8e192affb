import QtQuick
import QuarnVPN.Common

// A skeleton with a repeating shimmer while it is on screen.
Skeleton {
    id: root

    readonly property alias shimmering: sweep.running

    clip: true

    Rectangle {
        id: band
        width: root.width / 2
        height: root.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.35) }
            GradientStop { position: 1; color: "transparent" }
        }
        NumberAnimation on x {
            id: sweep
            running: root.visible
            from: -band.width
            to: root.width
            duration: 1200
            loops: Animation.Infinite
        }
    }
}
