import { describe, expect, test } from 'vitest'
import { fileNameOf, searchText } from '~/lib/board/searchText'
import type { BoardObject } from '~/lib/board/schema'

const rec = (o: Record<string, unknown>) => ({ id: 'r', x: 0, y: 0, width: 100, height: 100, content: '', rotation: 0, scaleX: 1, scaleY: 1, ...o }) as unknown as BoardObject

describe('what the board search reads of each kind', () => {
  test.each([
    ['text', { heading: 'Rent  strike' }, 'hello\n world', 'Rent strike hello world'],
    ['label', { content: 'Meeting  room' }, '', 'Meeting room'],
    ['image', { content: '/media/folders/a/images/x1', filePath: '/media/folders/a/images/x1', caption: 'Flyer' }, '', 'x1 /media/folders/a/images/x1 /media/folders/a/images/x1 Flyer'],
    ['video', { content: '/media/folders/a/videos/v%20one?t=1', thumbnailPath: '/thumbs/t.jpg' }, '', 'v one t.jpg /media/folders/a/videos/v%20one?t=1 /thumbs/t.jpg'],
    ['folder', { name: 'Hall campaign', folderId: 'hall' }, '', 'Hall campaign hall'],
    ['folderLink', { name: 'Repairs', folderId: 'rep' }, '', 'Repairs rep'],
    ['contactCard', { name: 'Ana Ruiz', role: 'Steward' }, '', 'Ana Ruiz Steward'],
    ['poll', { heading: 'Which evening?', options: ['Tuesday', 'Thursday'] }, '', 'Which evening? Tuesday Thursday'],
    ['todo', { heading: 'To-Do', items: [{ id: 'i', text: 'Print flyers', done: true }] }, '', 'To-Do Print flyers'],
    ['event', { heading: 'Tenants meeting', content: 'Room 2', date: '2030-05-14', eventType: 'workshop' }, '', 'Tenants meeting Room 2 2030-05-14 Workshop'],
    [
      'signup',
      { heading: 'Stalls', slots: [{ id: 's', label: 'Door', when: '9:00', places: 2 }], claims: [{ id: 'c', slotId: 's', name: 'Bo' }, { id: 'd', slotId: 'gone', name: 'Lost' }] },
      '',
      'Stalls Door 9:00 Bo',
    ],
    ['document', { heading: 'Lease', fileName: 'lease.pdf', filePath: '/media/folders/a/files/f' }, '', 'Lease lease.pdf /media/folders/a/files/f'],
    ['pinMap', { heading: 'Estate', content: '/media/folders/a/images/map%2B1', filePath: '/media/folders/a/images/map%2B1' }, '', 'Estate map+1 /media/folders/a/images/map%2B1'],
  ])('%s', (type, fields, note, text) => {
    expect(searchText(rec({ type, ...fields }), note)).toBe(text)
  })

  test('a file name is the decoded last segment of the path', () => {
    expect(fileNameOf('/media/folders/a/images/My%20Map.png?v=2')).toBe('My Map.png')
    expect(fileNameOf('/x/%E0%A4%A')).toBe('%E0%A4%A')
    expect(fileNameOf(undefined)).toBe('')
  })
})
