// Browser tests of the gallery: cards built from the user's folders, installs,
// the installed marks, and refusing to install without the user's folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from './harness.mjs';
import { testReal } from './realdaemon.mjs';
import { emit, open, requests, shots, waitFor } from './support.mjs';

const sent = async (page, type) => (await requests(page, type)).map((c) => c.args.req);
const toastTexts = (page) => page.getByTestId('toast').allInnerTexts();
const card = (page, id) => page.locator(`[data-recipe="${id}"]`);
const textOf = async (loc) => (await loc.textContent()).replace(/\s+/g, ' ').trim();

const systemFolders = {
  'plugin:path|download_dir': '/home/ann/Downloads',
  'plugin:path|desktop_dir': '/home/ann/Desktop',
  'plugin:path|document_dir': '/home/ann/Documents',
  'plugin:path|picture_dir': '/data/Bilder',
  'plugin:path|audio_dir': '/home/ann/Music',
  'plugin:path|video_dir': '/home/ann/Videos'
};

async function openGallery(page, base, { bridge = {}, installed = ['heicToJpg'], gate = false, storage = {} } = {}) {
  await page.addInitScript(
    ([installed, gate]) => {
      if (gate) window.__installGate = new Promise((r) => (window.__openInstall = r));
      window.__respond = (req) => {
        if (req.type === 'GalleryInstalled')
          return installed === null ? { type: 'Error', data: { message: 'no' } } : { type: 'GalleryInstalled', data: installed };
        if (req.type === 'InstallGalleryRule') {
          if (window.__installError) return { type: 'Error', data: { message: window.__installError } };
          return window.__installGate ? window.__installGate.then(() => ({ type: 'Ok' })) : { type: 'Ok' };
        }
        return undefined;
      };
    },
    [installed, gate]
  );
  await page.setViewportSize({ width: 1000, height: 1000 });
  await open(page, base, { bridge, storage });
  await page.locator('[data-nav="gallery"]').click();
  await page.locator('[data-view="gallery"]').waitFor();
  await page.getByTestId('recipe-sentence').first().waitFor();
}

test('gallery: twenty cards from the home folder when the shell names no folders', async ({ page, base }) => {
  await openGallery(page, base);
  assert.equal(await page.locator('[data-view="gallery"] h1').innerText(), 'Rule gallery');
  assert.equal(
    await page.locator('[data-view="gallery"] header p').innerText(),
    'Ready-made recipes for common chores. Install one, then point it at a folder.'
  );
  assert.equal(await page.locator('[data-recipe]').count(), 20);
  const images = card(page, 'downloadsImages');
  assert.equal(await images.getByTestId('recipe-title').innerText(), 'Downloaded images → Pictures');
  assert.equal(await images.getByTestId('recipe-category').innerText(), 'Media');
  assert.equal(
    await images.getByTestId('recipe-desc').innerText(),
    'When an image lands in Downloads, file it under Pictures → From Downloads → year → month.'
  );
  const route = images.getByTestId('recipe-route');
  assert.deepEqual(await route.locator('.path-chip').allInnerTexts(), ['~/Downloads', '~/Pictures/From Downloads/{year}/{month}']);
  assert.equal(
    await route.getAttribute('title'),
    "When a file is added in Downloads, if it's an image, move it to /home/ann/Pictures/From Downloads/{year}/{month}."
  );
  assert.equal(
    await textOf(images.getByTestId('recipe-sentence')),
    "When a file is added in Downloads, if it's an image, move it to ~/Pictures/From Downloads/{year}/{month}."
  );
  for (const id of ['screenshotsByDate', 'driveBackupPhotos', 'driveMediaBackupLink', 'extractDownloadedZips']) {
    assert.equal(await card(page, id).getByTestId('recipe-route').count(), 0, id);
  }
  assert.match(await textOf(card(page, 'downloadsInstallers').getByTestId('recipe-sentence')), /it's a deb, rpm, appimage file/);
  // The installed set comes from the background program.
  assert.equal(await card(page, 'heicToJpg').getByTestId('recipe-installed').innerText(), 'Installed');
  assert.equal(await page.getByTestId('recipe-installed').count(), 1);
  assert.equal((await sent(page, 'GalleryInstalled')).length, 1);
});

test('gallery: installing sends the finished rule under its translated title', async ({ page, base }) => {
  await openGallery(page, base, { gate: true });
  await card(page, 'downloadsImages').getByRole('button', { name: 'Install' }).click();
  const busy = card(page, 'downloadsImages').getByRole('button', { name: 'Installing…' });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  // Another card's Install does nothing while one runs.
  await card(page, 'musicByArtist').getByRole('button', { name: 'Install' }).click();
  await waitFor(async () => (await sent(page, 'InstallGalleryRule')).length === 1, 'install sent');
  await page.evaluate(() => window.__openInstall());
  await card(page, 'downloadsImages').getByTestId('recipe-installed').waitFor();
  assert.deepEqual(await sent(page, 'InstallGalleryRule'), [
    {
      type: 'InstallGalleryRule',
      gallery_id: 'downloadsImages',
      rule: {
        id: '',
        name: 'Downloaded images → Pictures',
        enabled: true,
        group: null,
        watch: { folders: ['/home/ann/Downloads'], recursive: false },
        triggers: ['Created'],
        schedule_secs: null,
        schedule_at: null,
        system_triggers: [],
        active_window: null,
        condition: { type: 'FileType', any_of: ['{images}'], negate: false },
        actions: [
          {
            type: 'Place',
            folder: '/home/ann/Pictures/From Downloads/{year}/{month}',
            name: null,
            keep_original: false,
            with_companions: [],
            conflict: 'rename'
          }
        ],
        continue_matching: false,
        shadow: false
      }
    }
  ]);
  assert.deepEqual(await toastTexts(page), ['“Downloaded images → Pictures” added to your rules']);
  assert.equal(await card(page, 'musicByArtist').getByRole('button', { name: 'Install' }).count(), 1);
});

test('gallery: the folders the shell names are used as they are', async ({ page, base }) => {
  await openGallery(page, base, { bridge: { commands: systemFolders } });
  await card(page, 'screenshotsToWebp').getByRole('button', { name: 'Install' }).click();
  await waitFor(async () => (await sent(page, 'InstallGalleryRule')).length === 1, 'install sent');
  const { rule } = (await sent(page, 'InstallGalleryRule'))[0];
  assert.deepEqual(rule.watch, { folders: ['/data/Bilder'], recursive: false });
  assert.deepEqual(
    rule.actions.map((a) => a.folder ?? a.path ?? null),
    ['/data/Bilder/Screenshots/Compressed/{year}/{month}', null, null, '/data/Bilder/Screenshots/Compressed/{year}/{month}', null]
  );
  assert.equal(rule.group, 'Capture');
});

test('gallery: without any readable folder nothing is installed', async ({ page, base }) => {
  await openGallery(page, base, { bridge: { fail: ['plugin:path|home_dir'] } });
  // The cards still show what the recipe does, with the folders' names.
  assert.deepEqual(await card(page, 'downloadsImages').getByTestId('recipe-route').locator('.path-chip').allInnerTexts(), [
    'Downloads',
    'Pictures/From Downloads/{year}/{month}'
  ]);
  await card(page, 'downloadsImages').getByRole('button', { name: 'Install' }).click();
  await waitFor(async () => (await toastTexts(page)).length === 1, 'error toast');
  assert.deepEqual(await toastTexts(page), ["Couldn't install: your folders couldn't be read, so there is nowhere to file things"]);
  assert.equal((await sent(page, 'InstallGalleryRule')).length, 0);
  assert.equal(await card(page, 'downloadsImages').getByRole('button', { name: 'Install' }).isEnabled(), true);
});

test('gallery: a refused install is shown and the card keeps its button', async ({ page, base }) => {
  await openGallery(page, base, { installed: null });
  assert.equal(await page.getByTestId('recipe-installed').count(), 0);
  await page.evaluate(() => (window.__installError = 'settings file is read-only'));
  await card(page, 'weeklyDesktopSweep').getByRole('button', { name: 'Install' }).click();
  await waitFor(async () => (await toastTexts(page)).length === 1, 'toast');
  assert.deepEqual(await toastTexts(page), ["Couldn't install: settings file is read-only"]);
  assert.equal(await card(page, 'weeklyDesktopSweep').getByRole('button', { name: 'Install' }).isEnabled(), true);
  // Installing it again once the daemon accepts creates another request.
  await page.evaluate(() => (window.__installError = null));
  await card(page, 'weeklyDesktopSweep').getByRole('button', { name: 'Install' }).click();
  await card(page, 'weeklyDesktopSweep').getByTestId('recipe-installed').waitFor();
  const reqs = await sent(page, 'InstallGalleryRule');
  assert.equal(reqs.length, 2);
  assert.deepEqual(reqs[1].rule.active_window, { start_min: 120, end_min: 300, days: [0, 1, 2, 3, 4, 5, 6] });
  assert.deepEqual(reqs[1].rule.watch.folders, ['/home/ann/Desktop']);
  // The gallery does not follow rule events; the marks are read when it is shown.
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  assert.equal((await sent(page, 'GalleryInstalled')).length, 1);
});

test('gallery: on Windows tag actions are left out and their cards lose the description', async ({ page, base }) => {
  await page.addInitScript(() => Object.defineProperty(navigator, 'userAgent', { get: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' }));
  await openGallery(page, base, { bridge: { commands: { 'plugin:path|home_dir': 'C:\\Users\\ann' } } });
  assert.equal(await card(page, 'musicByArtist').getByTestId('recipe-desc').count(), 0);
  assert.equal(await card(page, 'heicToJpg').getByTestId('recipe-desc').count(), 1);
  assert.equal(await page.getByTestId('recipe-desc').count(), 8);
  await card(page, 'musicByArtist').getByRole('button', { name: 'Install' }).click();
  await waitFor(async () => (await sent(page, 'InstallGalleryRule')).length === 1, 'install sent');
  const { rule } = (await sent(page, 'InstallGalleryRule'))[0];
  assert.deepEqual(
    rule.actions.map((a) => a.type),
    ['Place']
  );
  assert.deepEqual(rule.watch.folders, ['C:\\Users\\ann\\Downloads']);
  assert.equal(rule.actions[0].folder, 'C:\\Users\\ann\\Music\\{artist}\\{album}');
  assert.match(await textOf(card(page, 'downloadsInstallers').getByTestId('recipe-sentence')), /it's a exe, msi file/);
});

test('gallery: screenshots in both themes and a narrow window', async ({ page, base }) => {
  await openGallery(page, base, { installed: ['heicToJpg', 'downloadsImages'] });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: path.join(shots, 'gallery-dark.png') });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: path.join(shots, 'gallery-light.png') });
  await page.setViewportSize({ width: 600, height: 900 });
  await card(page, 'receiptsToTaxFolder').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'gallery-narrow-light.png') });
  await page.evaluate(() => document.documentElement.classList.remove('light'));
  await page.screenshot({ path: path.join(shots, 'gallery-narrow-dark.png') });
});

testReal('gallery (real daemon): an installed recipe files a new download into the home folder', async ({ page, base, daemon }) => {
  await daemon.attach(page);
  await page.setViewportSize({ width: 1000, height: 1000 });
  await open(page, base, { bridge: null });
  await page.locator('[data-nav="gallery"]').click();
  await card(page, 'downloadsDocuments').getByTestId('recipe-route').waitFor();
  await card(page, 'downloadsDocuments').getByRole('button', { name: 'Install' }).click();
  await card(page, 'downloadsDocuments').getByTestId('recipe-installed').waitFor();
  const [installed] = (await daemon.request({ type: 'ListRules' })).data;
  assert.equal(installed.name, 'Downloaded docs → Documents');
  assert.match(installed.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(installed.watch.folders, [path.join(daemon.home, 'Downloads')]);
  assert.deepEqual((await daemon.request({ type: 'GalleryInstalled' })).data, ['downloadsDocuments']);
  // The rules list shows it at once.
  await page.locator('[data-nav="rules"]').click();
  await page.locator(`[data-rule-id="${installed.id}"]`).waitFor();
  fs.writeFileSync(path.join(daemon.home, 'Downloads', 'report.pdf'), '%PDF-1.4\n');
  const filed = path.join(daemon.home, 'Documents', 'From Downloads', 'report.pdf');
  await waitFor(() => fs.existsSync(filed), 'the pdf filed under Documents/From Downloads', 20000);
  assert.equal(fs.existsSync(path.join(daemon.home, 'Downloads', 'report.pdf')), false);
  // Shown again, the gallery reads the installed mark from the daemon.
  await page.locator('[data-nav="gallery"]').click();
  await card(page, 'downloadsDocuments').getByTestId('recipe-installed').waitFor();
});

testReal(
  "gallery (real daemon): recipes install on the desktop's own localised folders",
  async ({ page, base, daemon }) => {
    await daemon.attach(page);
    await page.setViewportSize({ width: 1000, height: 1000 });
    await open(page, base, { bridge: null });
    await page.locator('[data-nav="gallery"]').click();
    await card(page, 'downloadsDocuments').getByTestId('recipe-route').waitFor();
    await card(page, 'downloadsDocuments').getByRole('button', { name: 'Install' }).click();
    await card(page, 'downloadsDocuments').getByTestId('recipe-installed').waitFor();
    const [installed] = (await daemon.request({ type: 'ListRules' })).data;
    assert.deepEqual(installed.watch.folders, [path.join(daemon.home, 'Téléchargements')]);
    assert.match(JSON.stringify(installed.actions), new RegExp(JSON.stringify(path.join(daemon.home, 'Dokumente')).slice(1, -1)));
    for (const c of ['download_dir', 'desktop_dir', 'document_dir', 'picture_dir', 'audio_dir', 'video_dir']) {
      assert.ok(
        daemon.calls.some((x) => x.cmd === `plugin:path|${c}`),
        c
      );
    }
  },
  {
    userDirs: [
      'XDG_DESKTOP_DIR="$HOME/Bureau"',
      'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"',
      'XDG_DOCUMENTS_DIR="$HOME/Dokumente"',
      'XDG_PICTURES_DIR="$HOME/Bilder"',
      'XDG_MUSIC_DIR="$HOME/Musik"',
      'XDG_VIDEOS_DIR="$HOME/Vidéos"'
    ]
  }
);

// Where every Install button is, in page coordinates, by card.
const installSpots = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-recipe]')].flatMap((c) => {
        const b = [...c.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Install');
        if (!b) return [];
        const r = b.getBoundingClientRect();
        return [[c.dataset.recipe, [Math.round(r.left), Math.round(r.top + document.querySelector('main').scrollTop)]]];
      })
    )
  );

for (const [size, zoom] of [
  ['832x565', '1'],
  ['832x565 at 150 %', '1.5']
]) {
  test(`gallery: no Install button moves once the folders are known (${size})`, async ({ page, base }) => {
    // The shell is slow to name the folders, as at a first start.
    await page.addInitScript(() => {
      window.__folders = new Promise((r) => (window.__openFolders = r));
      window.__answer = (cmd) =>
        cmd.startsWith('plugin:path|') ? window.__folders.then(() => window.__fakeCfg.commands[cmd] ?? '/home/ann') : undefined;
    });
    await open(page, base, { bridge: { commands: systemFolders }, storage: { 'quarrin:zoom': zoom } });
    await page.locator('[data-nav="gallery"]').click();
    await page.locator('[data-view="gallery"]').waitFor();
    await waitFor(() => page.evaluate(() => typeof window.__openFolders === 'function'), 'the folders asked for');
    const before = await installSpots(page);
    const tag = zoom === '1' ? '' : '-150';
    await page.screenshot({ path: path.join(shots, `gallery-loading${tag}.png`) });
    await page.evaluate(() => window.__openFolders());
    await page.getByTestId('recipe-sentence').first().waitFor();
    await page.screenshot({ path: path.join(shots, `gallery-loaded${tag}.png`) });
    const after = await installSpots(page);
    assert.ok(Object.keys(after).length >= 10, 'the buttons are shown');
    for (const [id, spot] of Object.entries(before)) assert.deepEqual(after[id], spot, `${id}'s Install moved`);
    // The sentences name the folders the shell gave.
    assert.match(await textOf(card(page, 'downloadsInstallers').getByTestId('recipe-route')), /~\/Downloads → ~\/Downloads\/Installers/);
  });
}
