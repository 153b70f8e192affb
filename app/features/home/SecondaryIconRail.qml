import QtQuick
import QtQuick.Controls

// A row of round shortcuts with a title under each: the per-app filter (its only way in), the
// logs, the settings and about.
Row {
    id: root

    signal routeRequested(string name)

    spacing: 18

    Repeater {
        model: [
            {title: "Фильтр App", glyph: "\u25A6", route: "perAppProxy"},
            {title: "Логи", glyph: "\u2630", route: "logs"},
            {title: "Настройки", glyph: "\u2261", route: "general"},
            {title: "О программе", glyph: "\u2139", route: "about"}
        ]
        delegate: Column {
            id: entry
            required property var modelData
            objectName: "home_rail_" + modelData.route
            spacing: 4
            width: 96
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 48
                height: 48
                radius: 24
                color: Qt.rgba(0.5, 0.5, 0.5, area.containsMouse ? 0.24 : 0.14)
                Label {
                    anchors.centerIn: parent
                    text: entry.modelData.glyph
                    font.pixelSize: 20
                }
                MouseArea {
                    id: area
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.routeRequested(entry.modelData.route)
                }
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: entry.modelData.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
            }
        }
    }
}
