import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Common
import QuarnVPN.Localization
import QuarnVPN.Stats
import QuarnVPN.Theme

// The statistics panel at the bottom of the desktop rail: a "Show more" / "Show less" button,
// then the download rate and total (collapsed) or the live and total traffic of both directions
// (expanded). The choice is the "show_all_sidebar_stats" preference.
ColumnLayout {
    id: panel

    readonly property var texts: Tr.root
    property alias model: statsModel
    readonly property color uplinkColor: "#4CAF50"

    spacing: 8

    StatsPanelModel { id: statsModel }

    ToolButton {
        id: toggle
        objectName: "statsToggle"
        Layout.alignment: Qt.AlignHCenter
        text: statsModel.expanded ? panel.texts.common.showLess : panel.texts.common.showMore
        onClicked: statsModel.toggle()
        contentItem: Row {
            spacing: 4
            Text {
                objectName: "toggleIcon"
                // Half a turn collapsed, a full turn expanded.
                rotation: statsModel.expanded ? 360 : 180
                Behavior on rotation { NumberAnimation { duration: 250 } }
                text: "\u25B4"
                color: palette.buttonText
                font.pixelSize: 12
            }
            AnimatedText {
                text: toggle.text
                font.pixelSize: 12
                color: palette.buttonText
            }
        }
    }

    Item {
        Layout.fillWidth: true
        // Off the rail's edges.
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        Layout.bottomMargin: 8
        implicitHeight: statsModel.expanded ? expandedCards.implicitHeight
                                            : collapsedCard.implicitHeight

        StatsCard {
            id: collapsedCard
            objectName: "trafficCard"
            width: parent.width
            visible: opacity > 0
            opacity: statsModel.expanded ? 0 : 1
            Behavior on opacity { NumberAnimation { duration: 250 } }
            title: panel.texts.components.stats.traffic
            rows: [
                {data: statsModel.downlink, label: "\u21AF",
                 semanticLabel: panel.texts.components.stats.speed},
                {data: statsModel.downlinkTotal, label: "\u21C5",
                 semanticLabel: panel.texts.components.stats.totalTransferred}
            ]
        }

        Column {
            id: expandedCards
            width: parent.width
            spacing: 8
            visible: opacity > 0
            opacity: statsModel.expanded ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 250 } }

            StatsCard {
                objectName: "liveTrafficCard"
                width: parent.width
                title: panel.texts.components.stats.trafficLive
                rows: [
                    {data: statsModel.uplink, label: "\u2191", labelColor: panel.uplinkColor,
                     semanticLabel: panel.texts.components.stats.uplink},
                    {data: statsModel.downlink, label: "\u2193", labelColor: Theme.error,
                     semanticLabel: panel.texts.components.stats.downlink}
                ]
            }
            StatsCard {
                objectName: "totalTrafficCard"
                width: parent.width
                title: panel.texts.components.stats.trafficTotal
                rows: [
                    {data: statsModel.uplinkTotal, label: "\u2191", labelColor: panel.uplinkColor,
                     semanticLabel: panel.texts.components.stats.uplink},
                    {data: statsModel.downlinkTotal, label: "\u2193", labelColor: Theme.error,
                     semanticLabel: panel.texts.components.stats.downlink}
                ]
            }
        }
    }
}
