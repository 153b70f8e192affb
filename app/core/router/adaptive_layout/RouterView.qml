import QtQuick
import QuarnVPN.Router
import QuarnVPN.AdaptiveLayout

// What the router shows: an empty surface while the table is loading and on the error page, the
// intro page outside the shell, and the adaptive shell round every other page.
FocusScope {
    id: view
    readonly property var router: GoRouterNotifer.router
    property Component statisticsPanel: null
    readonly property bool inShell: !router.loading && !router.error && router.section >= 0

    Item { objectName: "loadingSurface"; anchors.fill: parent; visible: view.router.loading }
    Item { objectName: "errorPage"; anchors.fill: parent; visible: view.router.error }
    Loader {
        objectName: "introHost"
        anchors.fill: parent
        active: !view.router.loading && !view.router.error && view.router.routeName === "intro"
        sourceComponent: PageFrame { pageName: "IntroPage"; path: "/intro" }
    }
    Loader {
        id: shellLoader
        objectName: "shellHost"
        anchors.fill: parent
        focus: true
        active: !view.router.loading
        visible: view.inShell
        sourceComponent: MyAdaptiveLayout { statisticsPanel: view.statisticsPanel; focus: true }
    }
    readonly property var shell: shellLoader.item
}
