import QtQuick
import QuarnVPN.Common

// The display version (`AppInfo.presentVersion` unless given) as a small left-to-right badge;
// nothing while the version is blank.
// Screen readers announce it as `accessibleLabel` (the text of common.version).
Rectangle {
    id: badge

    property string presentVersion: AppInfo.presentVersion
    property string accessibleLabel: "Version"
    readonly property bool blank: presentVersion.trim().length === 0

    visible: !blank
    implicitWidth: blank ? 0 : label.implicitWidth + 8
    implicitHeight: blank ? 0 : label.implicitHeight + 2
    radius: 4
    color: Qt.rgba(0.5, 0.5, 0.5, 0.2)

    Accessible.role: Accessible.StaticText
    Accessible.name: accessibleLabel
    Accessible.description: presentVersion

    Text {
        id: label
        anchors.centerIn: parent
        text: badge.presentVersion
        font.pixelSize: 10
        LayoutMirroring.enabled: false
        color: palette.windowText
    }
}
