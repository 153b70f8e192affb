import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization
import QuarnVPN.Proxy

// A country's flag in a square of `size`, with the organisation's badge over its bottom corner
// on the start side; a placeholder without a code. `source` is the flag's image (as the list
// gives it); `countryCode` gives it otherwise.
Item {
    id: root

    property string countryCode
    property string source: ProxyVisuals.flagSource(countryCode)
    property string organisation
    property real size: 40
    property real padding: 2

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Accessible.role: Accessible.Graphic
    Accessible.name: Tr.root.pages.proxies.ipInfo.country

    Image {
        objectName: "flagImage"
        visible: root.source !== ""
        anchors.fill: parent
        anchors.margins: root.padding
        source: root.source
        fillMode: Image.PreserveAspectFit
        smooth: false
    }
    Label {
        objectName: "flagPlaceholder"
        visible: root.source === ""
        anchors.centerIn: parent
        text: "\u{1F310}"
        font.pixelSize: root.size * 0.6
    }
    OrganisationFlag {
        visible: root.organisation !== ""
        organisation: root.organisation
        size: root.size / 2.5
        anchors.bottom: parent.bottom
        anchors.left: root.LayoutMirroring.enabled ? undefined : parent.left
        anchors.right: root.LayoutMirroring.enabled ? parent.right : undefined
    }
}
