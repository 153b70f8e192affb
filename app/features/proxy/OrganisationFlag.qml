import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization
import QuarnVPN.Proxy

// The badge of a known hosting organisation: a round mark of its colour holding its initial in
// white; nothing (a box of size 0) for an organisation the table does not know.
Rectangle {
    id: badge

    property string organisation
    property real size: 16
    readonly property string key: ProxyVisuals.organisationKey(organisation)

    width: key !== "" ? size : 0
    height: key !== "" ? size : 0
    radius: width / 2
    color: ProxyVisuals.organisationColor(organisation)
    visible: key !== ""

    Accessible.role: Accessible.Graphic
    Accessible.name: Tr.root.pages.proxies.ipInfo.organization + " " + organisation

    Text {
        anchors.centerIn: parent
        width: Math.max(0, badge.size - 6)
        horizontalAlignment: Text.AlignHCenter
        text: badge.key.length > 0 ? badge.key.charAt(0).toUpperCase() : ""
        color: "white"
        font.bold: true
        font.pixelSize: Math.max(1, badge.size - 6)
    }
}
