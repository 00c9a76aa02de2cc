// The platform simulator's console in headless Chromium, with the demo running behind it:
// the camera table fills from what the platform received and names each camera's media server,
// each row tells the driver's reason (the "ONLINE" text of cam-08's recorder counted online), a
// camera taken offline at its media server turns offline on the page, and the PTZ buttons'
// commands (jog, continuous + stop, preset, a focus jog and a tour start) reach the
// media-server simulator of the camera's model, whose record the page shows with the server's
// address. Then the second media server is stopped (its process group): its cameras show their
// held states ("server unreadable since …") and the health panel the server down.
//
//   node console_test.mjs CONSOLE_URL SCREENSHOT.png MEDIA2_PROCESS_GROUP
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [consoleUrl, screenshot, media2Group] = process.argv.slice(2);
const MEDIA = "http://127.0.0.1:8081";
const MEDIA2 = "http://127.0.0.2:8081";  // model-bullet's sipHost (cam-07, cam-08)
// cam-01 of demo/config.json and demo/media-list.json.
const CAM01 = { device: "34020000001320000001", channel: "34020000001310000001" };
const CAM02 = { device: "34020000001320000002", channel: "34020000001310000002" };
const CAM08 = { device: "34020000001320000008", channel: "34020000001310000008" };
const STOP = "A50F0100000000B5";

const log = (...a) => console.log(new Date().toISOString().slice(11, 23), ...a);

async function mediaControls(server = MEDIA) {
  const r = await fetch(`${server}/_sim/controls`);
  return r.json();
}

async function waitFor(what, pred, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

const profile = mkdtempSync(join(tmpdir(), "gb-console-chromium-"));
let context;
let failed = false;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1440, height: 1000 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => { failed = true; log("page error:", e.message); });
  await page.goto(consoleUrl);
  await page.waitForSelector("#cameras tr.cam");
  const rows = await page.locator("#cameras tr.cam").count();
  if (rows !== 8) throw new Error(`expected 8 camera rows, found ${rows}`);
  log("console loaded with", rows, "cameras");

  // The initial reports, as the platform received them.
  const row = (id) => page.locator(`tr#cam-${id}`);
  await page.waitForSelector('tr#cam-cam-01[data-point="1"]', { timeout: 60000 });
  await page.waitForSelector('tr#cam-cam-04[data-point="0"]', { timeout: 30000 });
  await page.waitForSelector('tr#cam-cam-06[data-device-state="1"]', { timeout: 30000 });
  log("cam-01 online, cam-04 offline, cam-06 deviceState corrected to \"1\"");
  // cam-08 is online on the second media server; every row names its camera's server.
  await page.waitForSelector('tr#cam-cam-08[data-point="1"]', { timeout: 30000 });
  const servers = await page.$$eval("#cameras tr.cam", (trs) =>
    Object.fromEntries(trs.map((tr) => [tr.dataset.id, tr.querySelector("td.media-server").textContent])));
  const wantServers = { "cam-01": "127.0.0.1:8081", "cam-02": "127.0.0.1:8081", "cam-03": "127.0.0.1:8081",
    "cam-04": "127.0.0.1:8081", "cam-05": "127.0.0.1:8081", "cam-06": "127.0.0.1:8081",
    "cam-07": "127.0.0.2:8081", "cam-08": "127.0.0.2:8081" };
  if (JSON.stringify(servers) !== JSON.stringify(wantServers))
    throw new Error(`media server column: ${JSON.stringify(servers)}`);
  const chip = await page.textContent("#chip-media");
  if (chip !== "media servers: 127.0.0.1:8081, 127.0.0.2:8081") throw new Error(`media chip: ${chip}`);
  log("cam-08 online on 127.0.0.2:8081; the table names each camera's media server");

  // The driver's reasons: the status text as listed (cam-08's recorder says "ONLINE", counted
  // online by the demo's state.onlineStatuses), a channel the server does not list, and when.
  const reasons = [
    ["cam-01", "listed_online", 'listed "ON": online'],
    ["cam-04", "listed_other", 'listed "OFF": offline'],
    ["cam-07", "not_listed", "not listed by 127.0.0.2:8081: offline"],
    ["cam-08", "listed_online", 'listed "ONLINE": online'],
  ];
  for (const [id, reason, text] of reasons)
    await page.waitForSelector(`tr#cam-${id}[data-reason="${reason}"] td.reason:has-text('${text}')`, { timeout: 30000 });
  const times = await page.$$eval("#cameras tr.cam", (trs) => Object.fromEntries(trs.map((tr) =>
    [tr.dataset.id, [tr.querySelector("td.reason .since")?.textContent, tr.querySelector("td.reason .last-online")?.textContent]])));
  const clockRe = /^since \d\d:\d\d:\d\d$/;
  if (!clockRe.test(times["cam-08"][0]) || !/^last online \d\d:\d\d:\d\d$/.test(times["cam-08"][1]) ||
      !clockRe.test(times["cam-04"][0]) || times["cam-04"][1] !== "never online")
    throw new Error(`since / last online: ${JSON.stringify(times)}`);
  log("reasons shown: listed ON / OFF / ONLINE, not listed; since and last-online times");

  // cam-08: its preset call goes to its own media server only, and the panel says which.
  const before4 = [(await mediaControls()).length, (await mediaControls(MEDIA2)).length];
  await row("cam-08").locator("button.select").click();
  await page.waitForSelector("#ptz-target:has-text('cam-08')");
  await page.fill("#preset", "4");
  await page.click('#ptz button[data-preset="cameraPreset"]');
  await page.waitForSelector("#answers .ok-answer:has-text('call preset 4')", { timeout: 20000 });
  const onSecond = await waitFor("cam-08's preset at 127.0.0.2:8081", async () => {
    const list = (await mediaControls(MEDIA2)).slice(before4[1]);
    return list.length >= 1 ? list : null;
  }, 20000);
  const got8 = onSecond.map((c) => `${c.id}:${c.channel} ${c.ptzcmd}`);
  if (JSON.stringify(got8) !== JSON.stringify([`${CAM08.device}:${CAM08.channel} a50f01820004003b`]))
    throw new Error(`cam-08 preset: 127.0.0.2:8081 got ${JSON.stringify(got8)}`);
  const onFirst = (await mediaControls()).slice(before4[0]);
  if (onFirst.length) throw new Error(`cam-08's preset reached 127.0.0.1:8081: ${JSON.stringify(onFirst)}`);
  await page.waitForSelector('#controls tr.control[data-media-server="127.0.0.2:8081"][data-ptzcmd="a50f01820004003b"]:has-text("屋顶 Roof")',
    { timeout: 10000 });
  log("cam-08's call preset 4 reached 127.0.0.2:8081 only, shown with its server in the panel");

  // Stop the second media server now: the driver's reads of it fail from its next pass on,
  // while the rest of the test runs.
  if (!/^[0-9]+$/.test(media2Group ?? "")) throw new Error(`no process group for media-server-sim-2: ${media2Group}`);
  process.kill(-Number(media2Group), "SIGTERM");
  log("media-server-sim-2 stopped (process group", media2Group + ")");

  // Take cam-01 offline at the media server; the driver reads the list every 60 s and the
  // model is checked every minute, so the page follows within about two minutes.
  const flip = await fetch(`${MEDIA}/_sim/status?device=${CAM01.device}&channel=${CAM01.channel}&status=OFF`);
  if (!flip.ok) throw new Error(`media-server-sim refused the flip: ${flip.status}`);
  log("cam-01 set OFF at the media server");

  // Meanwhile: a jog up on cam-02 from the PTZ panel.
  const before = (await mediaControls()).length;
  await row("cam-02").locator("button.select").click();
  await page.waitForSelector("#ptz-target:has-text('cam-02')");
  await page.fill("#speed", "5");
  await page.click("#mode-jog");
  await page.click('#ptz button[data-action="cameraUp"]');
  await page.waitForSelector("#answers .ok-answer:has-text('jog up')", { timeout: 20000 });
  const jog = await waitFor("the jog's move and stop at the media server", async () => {
    const list = (await mediaControls()).slice(before);
    return list.length >= 2 ? list : null;
  }, 20000);
  const jogCmds = jog.map((c) => `${c.id}:${c.channel} ${c.ptzcmd}`);
  const want = [`${CAM02.device}:${CAM02.channel} a50f01087d7d00b7`, `${CAM02.device}:${CAM02.channel} ${STOP}`];
  if (JSON.stringify(jogCmds.slice(0, 2)) !== JSON.stringify(want))
    throw new Error(`jog up: media server got ${JSON.stringify(jogCmds)}, expected ${JSON.stringify(want)}`);
  await page.waitForSelector('#controls tr.control[data-ptzcmd="a50f01087d7d00b7"]', { timeout: 10000 });
  await page.waitForSelector(`#controls tr.control[data-ptzcmd="${STOP}"]`, { timeout: 10000 });
  log("jog up: move a50f01087d7d00b7 then stop, shown in the media-server panel");

  // A continuous move right (no automatic stop), then the STOP button; then call preset 3.
  const before2 = (await mediaControls()).length;
  await page.click("#mode-cont");
  await page.click('#ptz button[data-action="cameraRight"]');
  await page.waitForSelector("#answers .ok-answer:has-text('continuous right')", { timeout: 20000 });
  await page.click('#ptz button[data-action="cameraStop"]');
  await page.waitForSelector("#answers .ok-answer:has-text('stop')", { timeout: 20000 });
  await page.fill("#preset", "3");
  await page.click('#ptz button[data-preset="cameraPreset"]');
  await page.waitForSelector("#answers .ok-answer:has-text('call preset 3')", { timeout: 20000 });
  const more = await waitFor("continuous move, stop and preset", async () => {
    const list = (await mediaControls()).slice(before2);
    return list.length >= 3 ? list : null;
  }, 20000);
  const moreCmds = more.map((c) => c.ptzcmd);
  const want2 = ["a50f01017d7d00b0", STOP, "a50f01820003003a"];
  if (JSON.stringify(moreCmds) !== JSON.stringify(want2))
    throw new Error(`continuous right, stop, preset: media server got ${JSON.stringify(moreCmds)}, expected ${JSON.stringify(want2)}`);
  log("continuous right, stop and call preset 3 reached the media server");

  // The extended panel (the demo turns ptz.extended on): a focus jog ends with the
  // focus-and-iris stop; a tour start is followed by nothing until STOP.
  const before3 = (await mediaControls()).length;
  await page.click("#mode-jog");
  await page.click('#ptz-more button[data-lens="cameraFocusFar"]');
  await page.waitForSelector("#answers .ok-answer:has-text('jog focus far')", { timeout: 20000 });
  await page.fill("#tour", "2");
  await page.click('#ptz-more button[data-ext="cameraCruise"]');
  await page.waitForSelector("#answers .ok-answer:has-text('start tour 2')", { timeout: 20000 });
  await page.waitForTimeout(1000);  // a stop after the start would come within 500 ms
  await page.click('#ptz button[data-action="cameraStop"]');
  await page.waitForSelector("#answers .ok-answer:has-text('stop')", { timeout: 20000 });
  const ext = await waitFor("focus jog, tour start and stop", async () => {
    const list = (await mediaControls()).slice(before3);
    return list.length >= 4 ? list : null;
  }, 20000);
  const extCmds = ext.map((c) => c.ptzcmd);
  const want3 = ["a50f01417d000073", "a50f0140000000f5", "a50f01880200003f", STOP];
  if (JSON.stringify(extCmds) !== JSON.stringify(want3))
    throw new Error(`focus jog, tour start, stop: media server got ${JSON.stringify(extCmds)}, expected ${JSON.stringify(want3)}`);
  await page.waitForSelector('#controls tr.control[data-ptzcmd="a50f01880200003f"]:has-text("start tour 2")', { timeout: 10000 });
  log("focus jog with its lens stop, tour 2 started and stopped, shown in the media-server panel");

  // Back to cam-01: the page shows it offline (point 0 and deviceState "0").
  await page.waitForSelector('tr#cam-cam-01[data-point="0"]', { timeout: 200000 });
  await page.waitForSelector('tr#cam-cam-01[data-device-state="0"]', { timeout: 30000 });
  await page.waitForSelector(`tr#cam-cam-01[data-reason="listed_other"] td.reason:has-text('listed "OFF": offline')`, { timeout: 10000 });
  log("cam-01 shown offline on the console, listed \"OFF\"");

  // The stopped media server: its cameras hold their states (cam-08 online with its "ONLINE",
  // cam-07 offline) from its first failed read on; the health panel says it is down after the
  // third (a read a minute), its cameras' media-server cells with it, and the panel of control
  // requests tells it cannot be read while it still shows the first server's.
  for (const [id, held] of [["cam-08", 'holds online "ONLINE"'], ["cam-07", "holds offline"]])
    await page.waitForSelector(`tr#cam-${id}[data-reason="server_unreadable"] td.reason:has-text('server unreadable since'):has-text('${held}')`,
      { timeout: 90000 });
  await page.waitForSelector('tr#cam-cam-08[data-point="1"]', { timeout: 1000 });
  log("cam-07 and cam-08 held: \"server unreadable since …\"");
  await page.waitForSelector('#health-body [data-media-server="127.0.0.2:8081"][data-down="1"]:has-text("down")', { timeout: 240000 });
  await page.waitForSelector('#health-body [data-media-server="127.0.0.1:8081"][data-down="0"]', { timeout: 5000 });
  await page.waitForSelector("tr#cam-cam-08 td.media-server.err", { timeout: 5000 });
  await page.waitForSelector("tr#cam-cam-01 td.media-server:not(.err)", { timeout: 5000 });
  await page.waitForSelector('#controls tr.control-error:has-text("127.0.0.2:8081")', { timeout: 5000 });
  await page.waitForSelector('#controls tr.control[data-media-server="127.0.0.1:8081"]', { timeout: 5000 });
  log("health panel: media server 127.0.0.2:8081 down; 127.0.0.1:8081 up");

  await page.waitForTimeout(1200);  // let the change highlight fade before the picture
  if (screenshot) {
    await page.screenshot({ path: screenshot, fullPage: true });
    log("screenshot:", screenshot);
  }
  if (failed) throw new Error("the page raised an error");
  log("console test passed");
} catch (e) {
  failed = true;
  console.error("FAIL:", e.message);
  if (context && screenshot) {
    try { await context.pages()[0].screenshot({ path: screenshot.replace(/\.png$/, "-failed.png"), fullPage: true }); } catch {}
  }
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
