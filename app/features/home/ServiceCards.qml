import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Four shortcut tiles: the locations, the routing options, the subscriptions (the add sheet) and
// WARP+.
GridLayout {
    id: root

    signal routeRequested(string name)
    signal addProfileRequested()

    columns: width >= 520 ? 4 : 2
    rowSpacing: 10
    columnSpacing: 10

    Repeater {
        model: [
            {title: "Локации", subtitle: "Сменить сервер", glyph: "\u25CE", route: "proxies",
             background: "#E3F2FD", foreground: "#1565C0"},
            {title: "Маршрутизация", subtitle: "Правила трафика", glyph: "\u21C4",
             route: "routeOptions", background: "#E8F5E9", foreground: "#2E7D32"},
            {title: "Подписки", subtitle: "Управление", glyph: "\u263A", route: "",
             background: "#FFF3E0", foreground: "#E65100"},
            {title: "WARP+", subtitle: "Cloudflare", glyph: "\u2708", route: "warpOptions",
             background: "#F3E5F5", foreground: "#6A1B9A"}
        ]
        delegate: Rectangle {
            id: tile
            required property var modelData
            objectName: "home_service_" + (modelData.route || "subscriptions")
            Layout.fillWidth: true
            implicitHeight: 84
            radius: 14
            color: modelData.background
            Column {
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 14
                spacing: 2
                Label { text: tile.modelData.glyph; color: tile.modelData.foreground; font.pixelSize: 20 }
                Label {
                    text: tile.modelData.title
                    color: tile.modelData.foreground
                    font.bold: true
                    textFormat: Text.PlainText
                }
                Label {
                    text: tile.modelData.subtitle
                    color: tile.modelData.foreground
                    opacity: 0.8
                    font.pixelSize: 12
                    textFormat: Text.PlainText
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: tile.modelData.route === "" ? root.addProfileRequested()
                                                       : root.routeRequested(tile.modelData.route)
            }
        }
    }
}
