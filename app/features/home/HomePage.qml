import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.AdaptiveLayout
import QuarnVPN.Common
import QuarnVPN.Home
import QuarnVPN.Localization

// The home screen: the top bar (mark, title, version, quick settings, add profile), then one
// scrolling list of the hero card with the connection button, the hints, the shortcut tiles, the
// icon row and the active profile's tile. Pulling the list down runs a new connection check.
Page {
    id: page
    property var params: ({})
    property alias model: home

    HomePageModel { id: home }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            spacing: 8
            Image {
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                source: home.markUrl
                fillMode: Image.PreserveAspectFit
                visible: status === Image.Ready
            }
            Label {
                text: Tr.lookup("common.appTitle")
                textFormat: Text.PlainText
                font.pixelSize: 20
            }
            AppVersionLabel { Layout.alignment: Qt.AlignVCenter }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "profile_quick_settings"
                text: "\u2699"
                font.pixelSize: 20
                Accessible.name: Tr.lookup("pages.home.quickSettings")
                ToolTip.visible: hovered
                ToolTip.text: Tr.lookup("pages.home.quickSettings")
                onClicked: home.openQuickSettings()
            }
            ToolButton {
                objectName: "profile_add_button"
                text: "+"
                font.pixelSize: 22
                Accessible.name: Tr.lookup("pages.profiles.add")
                ToolTip.visible: hovered
                ToolTip.text: Tr.lookup("pages.profiles.add")
                onClicked: home.openAddProfile()
            }
        }
    }

    Flickable {
        id: list
        objectName: "home_list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        // Pulled down past the top and let go: a new connection check.
        readonly property real refreshPull: 72
        property bool pulled: false
        onContentYChanged: if (dragging && contentY < -refreshPull) pulled = true
        onDraggingChanged: {
            if (!dragging && pulled) {
                pulled = false
                home.refreshCheck()
            }
        }

        Label {
            objectName: "home_refresh_hint"
            anchors.horizontalCenter: parent.horizontalCenter
            y: -list.contentY - height - 8
            visible: list.contentY < 0
            text: "\u21BB"
            font.pixelSize: 22
            opacity: Math.min(1, -list.contentY / list.refreshPull)
        }

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: list.width - 32
            spacing: 16

            // The hero card.
            Rectangle {
                objectName: "home_hero_card"
                Layout.fillWidth: true
                implicitHeight: hero.implicitHeight + 32
                radius: 20
                color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
                ColumnLayout {
                    id: hero
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                text: "QuarnVPN"
                                textFormat: Text.PlainText
                                font.bold: true
                                font.pixelSize: 20
                            }
                            Label {
                                text: "Ключ к свободному интернету"
                                textFormat: Text.PlainText
                                opacity: 0.6
                            }
                        }
                        ActiveProxyDelayIndicator {
                            visible: home.delayVisible
                            kind: home.delayKind
                            valueText: home.delayText
                            accessibleName: home.delayAccessibleName
                            onClicked: home.testDelay()
                        }
                    }
                    ConnectionButton {
                        Layout.fillWidth: true
                        stateColor: home.buttonColor
                        enabledNow: home.buttonEnabled
                        label: home.buttonLabel
                        detail: home.detailText
                        markUrl: home.markUrl
                        onTapped: home.pressConnection()
                    }
                }
            }

            ContextCards {
                Layout.fillWidth: true
                insights: home.insights
                onActionRequested: (index) => home.runInsight(index)
            }

            ServiceCards {
                Layout.fillWidth: true
                onRouteRequested: (name) => home.openRoute(name)
                onAddProfileRequested: home.openAddProfile()
            }

            SecondaryIconRail {
                Layout.alignment: Qt.AlignHCenter
                onRouteRequested: (name) => home.openRoute(name)
            }

            // The active profile's tile: the profiles' main tile where the profile screens have
            // registered it, else the profile's name.
            Loader {
                objectName: "home_profile_tile"
                Layout.fillWidth: true
                active: home.hasActiveProfile
                sourceComponent: plainTile
                Component.onCompleted: {
                    const tile = PageRegistry.componentOf("ProfileTile")
                    if (tile.toString() !== "") setSource(tile)
                }
            }
        }
    }

    Component {
        id: plainTile
        Rectangle {
            implicitHeight: 56
            radius: 14
            color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
            Label {
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 16
                text: home.activeProfileName
                textFormat: Text.PlainText
                font.bold: true
            }
        }
    }
}
