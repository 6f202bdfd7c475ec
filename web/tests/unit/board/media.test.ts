import { describe, expect, test } from 'vitest'
import {
  desktopPath,
  displayUrl,
  documentAddress,
  documentOpens,
  documentRefusal,
  documentSize,
  documentStamp,
  fileKind,
  heightForWidth,
  mapPinFractions,
  mapPinSpot,
  measuredSize,
  pictureRatio,
  uploadSentence,
  widthForHeight,
} from '~/lib/board/media'
import type { BoardObject } from '~/lib/board/schema'

describe('the kind of a file', () => {
  test.each([
    ['photo.png', 'image/png', 'image'],
    ['clip.MOV', 'application/octet-stream', 'video'],
    ['clip.webm', '', 'video'],
    ['photo.png', '', 'image'],
    ['notes.png', 'text/plain', 'document'],
    ['report.pdf', 'application/pdf', 'document'],
    ['.png', '', 'document'],
    ['README', '', 'document'],
  ])('%s (%s) is a %s', (name, mime, kind) => {
    expect(fileKind(name, mime)).toBe(kind)
  })

  test('the document button refuses pictures and clips, naming the button to use', () => {
    expect(documentRefusal('a.png', 'image/png')).toBe('That file is an image. Place it with ADD IMAGE.')
    expect(documentRefusal('a.mp4', '')).toBe('That file is a video. Place it with ADD VIDEO.')
    expect(documentRefusal('a.pdf', 'application/pdf')).toBeNull()
  })

  test.each([
    ['file:///C:/Users/Ana/My%20Map.png', 'C:/Users/Ana/My Map.png'],
    ['file:///home/ana/a%20b.png', '/home/ana/a b.png'],
    ['/home/ana/plain.png', '/home/ana/plain.png'],
    ['file://localhost/tmp/x.png', '/tmp/x.png'],
  ])('the desktop path %s is %s', (given, path) => {
    expect(desktopPath(given)).toBe(path)
  })
})

describe('proportions of pictures', () => {
  test('a polaroid 300 wide with a 2:1 picture is 202 high', () => {
    expect(heightForWidth('image', 'polaroid', 2, 300)).toBe(202)
    expect(widthForHeight('image', 'polaroid', 2, 202)).toBe(300)
  })

  test('a pin map keeps a margin of 0.018 of its width on every side', () => {
    // m = 9 for 500 wide: (500 - 18) / 2 + 18
    expect(heightForWidth('pinMap', '', 2, 500)).toBe(259)
    expect(widthForHeight('pinMap', '', 2, 259)).toBe(Math.round(259 / ((1 - 0.036) / 2 + 0.036)))
  })

  test.each([
    ['the middle of the picture', { x: 250, y: 150 }, { x: 0.5, y: 0.5 }],
    ['the corner inside the margin', { x: 9, y: 9 }, { x: 0, y: 0 }],
    ['the far edge exactly', { x: 491, y: 291 }, { x: 1, y: 1 }],
    ['beyond the frame, on the margin', { x: -40, y: 299 }, { x: 0, y: 1 }],
  ])('a pin dropped at %s of a 500 x 300 map is stored at its fractions, clamped', (_, at, want) => {
    const f = mapPinFractions({ width: 500, height: 300 }, at)
    expect(f.x).toBeCloseTo(want.x, 10)
    expect(f.y).toBeCloseTo(want.y, 10)
    // and a stored pin is drawn back where it was dropped, on the picture
    if (want.x > 0 && want.x < 1) expect(mapPinSpot({ width: 500, height: 300 }, f)).toEqual(at)
  })

  test('the ratio comes from the stored picture size, else the box, and never below 0.01', () => {
    expect(pictureRatio({ type: 'image', width: 300, height: 200, originalWidth: 800, originalHeight: 400 })).toBe(2)
    expect(pictureRatio({ type: 'image', width: 216, height: 60, frameStyle: 'none' })).toBe(200 / 24)
    expect(pictureRatio({ type: 'image', width: 17, height: 900, frameStyle: 'none' })).toBe(0.01)
  })

  test('a picture is measured once: a record with a stored size is left alone', () => {
    const fresh = { id: 'i1', type: 'image', width: 300, height: 240, frameStyle: 'polaroid' } as unknown as BoardObject
    expect(measuredSize(fresh, 800, 400)).toEqual({ originalWidth: 800, originalHeight: 400, aspectRatio: 2, height: 202 })
    const known = { id: 'i2', type: 'image', width: 300, height: 240, originalWidth: 10, originalHeight: 10 } as unknown as BoardObject
    expect(measuredSize(known, 800, 400)).toBeNull()
  })
})

describe('upload sentences', () => {
  test.each([
    [{ status: 413 }, 'File is too large (max 100 MB)'],
    [{ status: 507 }, 'The host refused the upload. Its disk is nearly full.'],
    [{ status: 500 }, 'The host refused the upload (500)'],
    [{ network: true as const }, 'The host did not answer'],
    [{ timeout: true as const }, 'The host took too long to answer'],
    [{ message: '' }, 'The host did not take the file.'],
  ])('%j says %s', (failure, sentence) => {
    expect(uploadSentence(failure)).toBe(sentence)
  })
})

describe('a document', () => {
  test.each([
    ['report.final', '', 'FINAL'],
    ['notes', 'text/markdown', 'MD'],
    ['notes', 'text/plain; charset=utf-8', 'TXT'],
    ['archive.tar.gz', '', 'GZ'],
    ['.bashrc', '', 'FILE'],
    ['weird.toolongext', 'application/pdf', 'PDF'],
  ])('%s (%s) is stamped %s', (name, mime, stamp) => {
    expect(documentStamp(name, mime)).toBe(stamp)
  })

  test.each([
    [1_500_000, '1.5 MB'],
    [12_400, '12 KB'],
    [999, '999 B'],
    [1_000, '1 KB'],
    [2_000_000_000, '2 GB'],
    [-5, '0 B'],
  ])('%d bytes read %s', (n, text) => {
    expect(documentSize(n)).toBe(text)
  })

  test('pdf, txt, md and csv open; the rest are saved', () => {
    expect(documentOpens('A.PDF')).toBe(true)
    expect(documentOpens('plan.docx')).toBe(false)
  })

  test('only a stored file of a case file gets an address', () => {
    expect(documentAddress('/media/folders/default/files/abc123', 'plan v2.pdf')).toBe('/media/folders/default/files/abc123?original=1&name=plan%20v2.pdf')
    expect(documentAddress('/media/folders/default/files/abc123?x=1', '')).toBe('/media/folders/default/files/abc123?x=1&original=1')
    for (const bad of ['javascript:alert(1)', '//evil.example/x', '/media/folders/../files/x', '/media/folders/Default/files/x', '/api/folders', 'https://evil.example/media/folders/a/files/b']) {
      expect(documentAddress(bad, 'a.pdf')).toBeNull()
    }
  })

  test('media outside the host shows nothing', () => {
    expect(displayUrl('/media/folders/a/images/b')).toBe('/media/folders/a/images/b')
    expect(displayUrl('/media/folders/a/images/b', 'http://127.0.0.1:3883/')).toBe('http://127.0.0.1:3883/media/folders/a/images/b')
    expect(displayUrl('https://tracker.example/pixel.png')).toBeNull()
    expect(displayUrl('data:image/png;base64,AA')).toBe('data:image/png;base64,AA')
  })
})
