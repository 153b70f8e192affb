import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Intro
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget

// The first screen of a fresh installation: mark, banner, language and region rows, the line
// with the source and licence links, and the Start button.
Page {
    id: page
    objectName: "introPage"

    LayoutMirroring.enabled: Tr.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    readonly property color linkColor: sourceHolder.focusOn ? "green" : "blue"

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
    function infoMarkup(spans, color) {
        return spans.map(span => span.link
            ? "<a href=\"" + span.link + "\"><font color=\"" + color + "\">" + escaped(span.text)
              + "</font></a>"
            : escaped(span.text)).join("")
    }
    function handleLinkKey(event, open) {
        if (event.isAutoRepeat || !PreferenceRules.isSelectKey(event.key)) return
        open()
        event.accepted = true
    }

    Component.onCompleted: IntroController.pageShown()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 0

            Image {
                objectName: "introMark"
                readonly property real side: 0.4 * Math.min(scroll.availableWidth, 620)
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: side
                Layout.preferredHeight: side
                source: IntroController.markUrl
                fillMode: Image.PreserveAspectFit
            }
            Item { Layout.preferredHeight: 16 }
            Label {
                objectName: "introBanner"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                horizontalAlignment: Text.AlignHCenter
                text: Tr.root.intro.banner
                textFormat: Text.PlainText
                font.pixelSize: 16
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            Item { Layout.preferredHeight: 24 }
            LocalePrefTile {
                Layout.fillWidth: true
            }
            PreferenceTile {
                objectName: "introRegionTile"
                Layout.fillWidth: true
                iconName: "place"
                title: Tr.root.pages.settings.routing.region
                subtitle: Tr.root.pages.settings.routing.regions[IntroController.region]
                onTapped: IntroController.chooseRegion()
            }
            Item { Layout.preferredHeight: 24 + 8 }
            FocusScope {
                id: sourceHolder
                objectName: "introSourceHolder"
                readonly property bool focusOn: activeFocus
                Layout.fillWidth: true
                implicitHeight: info.implicitHeight
                activeFocusOnTab: true
                Keys.onReleased: (event) => page.handleLinkKey(event, IntroController.openSource)
                Label {
                    id: info
                    objectName: "introInfo"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    textFormat: Text.StyledText
                    text: page.infoMarkup(Tr.root.intro.info(), page.linkColor)
                    onLinkActivated: (link) => link === "tap_source" ? IntroController.openSource()
                                                                    : IntroController.openLicense()
                    HoverHandler {
                        cursorShape: info.hoveredLink.length > 0 ? Qt.PointingHandCursor
                                                                 : Qt.ArrowCursor
                    }
                }
            }
            FocusScope {
                id: licenseHolder
                objectName: "introLicenseHolder"
                Layout.fillWidth: true
                implicitHeight: 88
                activeFocusOnTab: true
                Keys.onReleased: (event) => page.handleLinkKey(event, IntroController.openLicense)
            }
        }
    }

    Button {
        id: startButton
        objectName: "introStart"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        highlighted: true
        text: IntroController.starting ? "" : Tr.root.common.start
        icon.name: IntroController.starting ? "" : "rocket"
        enabled: !IntroController.starting
        onClicked: IntroController.start()
        BusyIndicator {
            objectName: "introStartProgress"
            anchors.centerIn: parent
            running: IntroController.starting
            visible: running
            height: parent.height - 8
            width: height
        }
    }
}
